// The host's reply to a paired phone: one compact JSON object whose first member "result"
// names the variant, followed by the variant's members in declaration order. Replies are
// only ever written, never read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "records.h"

namespace qmh {

// One partner's history inside an "all-history" reply, oldest entry first.
struct EndpointHistory {
  std::string endpoint;
  std::vector<HistoryEntry> entries;

  friend bool operator==(const EndpointHistory&, const EndpointHistory&) = default;
};

struct Response {
  struct Paired { std::string endpoint; std::string host_version; };
  struct Pong {};
  struct Endpoints { std::string json; };  // the tool's output, carried as one string
  struct SendResult { std::string outcome; bool success = false; };
  struct Digest { std::string json; };     // the tool's output, carried as one string
  struct History { std::vector<HistoryEntry> entries; };
  struct AllHistory { std::vector<EndpointHistory> endpoints; };
  struct Drained { std::vector<SpoolEntry> entries; };
  struct DigestDelta { std::string delta; };
  struct Error { std::string message; };

  using Variant = std::variant<Paired, Pong, Endpoints, SendResult, Digest, History, AllHistory,
                               Drained, DigestDelta, Error>;
  Variant value;

  template <class T>
    requires std::is_constructible_v<Variant, T&&>
  Response(T&& v) : value(std::forward<T>(v)) {}

  // Appends the reply's JSON object to `out`; no size limit (the frame writer has one).
  static void to_json(const Response& response, std::string& out);
};

// Builds a "drained" reply entry by entry within a byte limit, encoding each entry once. The
// result is the JSON that Response::to_json gives for a Drained holding the entries added.
class DrainedWriter {
 public:
  enum class Added : std::uint8_t {
    Yes,        // the entry is in the reply
    Full,       // it does not fit beside the entries already in
    NeverFits,  // it would not fit even alone
  };

  explicit DrainedWriter(std::size_t limit);

  // Appends the entry if the closed reply stays within the limit; otherwise the reply is left
  // as it was.
  Added add(const SpoolEntry& entry);
  std::size_t count() const { return count_; }
  // The closed reply.
  std::string finish() &&;

 private:
  std::string out_;
  std::size_t limit_;
  std::size_t count_ = 0;
  std::size_t empty_size_;  // the reply with no entry, closed
};

// Appends `,"entries":[...]` with each entry written as HistoryEntry::serialize writes it.
void write_history_entries(const std::vector<HistoryEntry>& entries, std::string& out);

}  // namespace qmh
