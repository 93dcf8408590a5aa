// Reader of the EVENT and EVENT-PART text that the tool prints for inbound messages.
//
// A whole event is `<EVENT key="value"…>body</EVENT>`; on the relay listener's output an event
// may also arrive as fragments `<EVENT-PART id="…" seq="index/total">chunk</EVENT-PART>`,
// which PartAssembler (part_assembler.h) joins. Every function here is pure; malformed input
// yields no value and the caller skips it. Tags and keys compare byte for byte; every search
// takes the first occurrence from the left. Each function is linear in its input.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace qmh::event {

// One parsed EVENT.
struct Event {
  // In order of appearance; a key may repeat. Keys are trimmed and never decoded; values
  // are entity-decoded.
  std::vector<std::pair<std::string, std::string>> attrs;
  std::string body;  // entity-decoded

  // Value of the first attribute whose key equals `name` byte for byte; a view into this
  // Event.
  std::optional<std::string_view> attr(std::string_view name) const;

  bool operator==(const Event&) const = default;
};

// One parsed EVENT-PART fragment; `id` and `chunk` are exactly as written.
struct EventPart {
  std::string id;
  std::string chunk;
  std::uint32_t index = 0;
  std::uint32_t total = 0;

  bool operator==(const EventPart&) const = default;
};

// One item cut from a line: the unparsed text of a whole EVENT, or a parsed fragment.
struct EventItem {
  // "<EVENT" through "</EVENT>", untrimmed; a view into the line that was cut.
  struct Whole {
    std::string_view text;
    bool operator==(const Whole&) const = default;
  };
  using Part = EventPart;

  std::variant<Whole, Part> value;

  bool operator==(const EventItem&) const = default;
};

// Decodes "<br>" to a line feed and "&lt;", "&gt;", "&quot;", "&amp;" to their characters.
// Nothing a replacement produces is looked at again, so "&amp;lt;" gives "&lt;" and
// "&lt;br&gt;" gives "<br>". No other entity is known.
std::string unescape_entities(std::string_view s);

// The one EVENT that the whole (trimmed) text makes up; its body runs to the final "</EVENT>".
std::optional<Event> parse_event(std::string_view s);

// Every readable EVENT of a poll's output, in order. The text is cut at each "</EVENT>", so
// a body ends at the first one that follows it, and white space at its end is lost.
std::vector<Event> parse_events(std::string_view s);

// The whole EVENT texts and readable fragments of one line, in order. A missing closing tag
// ends the line's items; a malformed fragment is skipped. Whole texts point into `line`.
std::vector<EventItem> split_event_items(std::string_view line);

// The one EVENT-PART that the whole (trimmed) text makes up.
std::optional<EventPart> parse_event_part(std::string_view s);

}  // namespace qmh::event
