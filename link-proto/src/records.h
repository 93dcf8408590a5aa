// The two message records, as stored one per line in the spool and history files and as
// carried inside replies. Both are written as compact JSON objects (members in declaration
// order, absent optional members left out) and read back from the object form or the
// positional array form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qmh {

namespace json {
class Reader;
}

// The direction of a history entry: "in" for a message received by the host, "out" for
// one a paired device sent.
struct Dir {
  enum Value : std::uint8_t { In, Out };
  Value value = In;

  constexpr Dir(Value v = In) : value(v) {}
  friend constexpr bool operator==(Dir, Dir) = default;

  std::string_view wire_name() const { return value == In ? "in" : "out"; }

  // Appends the JSON string "in" or "out".
  static void serialize(Dir dir, std::string& out);
  // Reads the next value of `reader`: the string "in" or "out", or an object whose one
  // member is named "in" or "out" and holds null. Anything else fails.
  static std::optional<Dir> deserialize(json::Reader& reader);
};

// One inbound message waiting to be collected by one paired device.
struct SpoolEntry {
  std::optional<std::string> msg_id;
  std::uint64_t ts_ms = 0;
  std::string from;
  std::string kind;
  std::string body;
  std::optional<std::string> json;

  friend bool operator==(const SpoolEntry&, const SpoolEntry&) = default;

  // Appends the record's JSON object; no line end.
  static void serialize(const SpoolEntry& entry, std::string& out);
  // Reads one whole text (one stored line); none for anything that is not exactly one
  // well-formed record, with optional JSON whitespace around it.
  static std::optional<SpoolEntry> deserialize(std::string_view text);
};

// One message of a conversation, in either direction.
struct HistoryEntry {
  std::optional<std::string> msg_id;
  std::uint64_t ts_ms = 0;
  Dir dir;
  std::string from;
  std::string body;
  std::optional<std::string> json;

  friend bool operator==(const HistoryEntry&, const HistoryEntry&) = default;

  static void serialize(const HistoryEntry& entry, std::string& out);
  static std::optional<HistoryEntry> deserialize(std::string_view text);
};

}  // namespace qmh
