// A phone's request: nine variants, each carrying the pair token, decoded from the payload
// of one frame. Two wire forms are accepted: an object tagged by its member "rpc" (anywhere
// in the object; members the variant does not declare are ignored), or an array of the wire
// name followed by the members by position.
//
// Decoding runs in three phases and stops at the first error: the whole text is read (syntax
// errors, with a position), then the variant is built from the members read (type, length,
// missing and duplicate errors, without position), then the end of the text is checked
// ("trailing characters", with position).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "json.h"

namespace qmh {

// The decode error: message, line and column (0 and 0 when it has no position); text() is
// what the phone is told.
using DecodeError = json::Error;

struct Request {
  struct Pair {
    std::string token;
    std::string device;
    bool operator==(const Pair&) const = default;
  };
  struct Ping {
    std::string token;
    bool operator==(const Ping&) const = default;
  };
  struct ListEndpoints {
    std::string token;
    bool operator==(const ListEndpoints&) const = default;
  };
  struct Send {
    std::string token;
    std::string target;
    std::string from;
    std::string json_payload;  // carried as text, never parsed here
    std::string body;
    bool operator==(const Send&) const = default;
  };
  struct DigestSnapshot {
    std::string token;
    std::string endpoint;
    std::optional<std::uint64_t> after;  // absent or null: none
    bool operator==(const DigestSnapshot&) const = default;
  };
  struct DigestFollow {
    std::string token;
    std::string endpoint;
    bool operator==(const DigestFollow&) const = default;
  };
  struct HistoryFetch {
    std::string token;
    std::string endpoint;
    std::uint32_t limit = 0;  // absent: 0, meaning all entries
    bool operator==(const HistoryFetch&) const = default;
  };
  struct HistoryFetchAll {
    std::string token;
    std::uint32_t limit = 0;
    bool operator==(const HistoryFetchAll&) const = default;
  };
  struct SpoolDrain {
    std::string token;
    std::string device;
    bool operator==(const SpoolDrain&) const = default;
  };

  // Alternatives in declaration order; the index is the variant's number.
  using Variant = std::variant<Pair, Ping, ListEndpoints, Send, DigestSnapshot, DigestFollow,
                               HistoryFetch, HistoryFetchAll, SpoolDrain>;
  Variant value;

  // The wire names, by variant number: "pair", "ping", "list-endpoints", "send",
  // "digest-snapshot", "digest-follow", "history-fetch", "history-fetch-all", "spool-drain".
  static const std::array<std::string_view, 9> WIRE_NAMES;

  // Decodes one frame's payload.
  static std::expected<Request, DecodeError> from_json(std::string_view payload);

  std::string_view wire_name() const { return WIRE_NAMES[value.index()]; }
  const std::string& token() const;

  bool operator==(const Request&) const = default;
};

}  // namespace qmh
