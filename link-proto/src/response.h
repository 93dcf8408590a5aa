// The host's reply to a paired phone: one compact JSON object whose first member "result"
// names the variant, followed by the variant's members in declaration order. Replies are
// only ever written, never read.
#pragma once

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

// Appends `,"entries":[...]` with each entry written as HistoryEntry::serialize writes it.
void write_history_entries(const std::vector<HistoryEntry>& entries, std::string& out);

}  // namespace qmh
