#include "event.h"

#include "text.h"

namespace qmh::event {
namespace {

constexpr std::string_view kOpen = "<EVENT";
constexpr std::string_view kClose = "</EVENT>";
constexpr std::string_view kPartOpen = "<EVENT-PART";
constexpr std::string_view kPartClose = "</EVENT-PART>";
constexpr auto npos = std::string_view::npos;

// Reads `key="value"` attributes one after another; white space may stand around a key and
// after a closing quote, but the quote must follow the "=" at once. Calls
// on_attr(key, value as written) for each; false when one is malformed.
template <class OnAttr>
bool read_attrs(std::string_view rest, OnAttr on_attr) {
  // Trimming the end once is the same as trimming every rest: each rest is a suffix.
  rest = text::trim_end(rest);
  for (;;) {
    rest = text::trim_start(rest);
    if (rest.empty()) return true;
    std::size_t eq = rest.find('=');
    if (eq == npos || eq + 1 == rest.size() || rest[eq + 1] != '"') return false;
    std::size_t close = rest.find('"', eq + 2);
    if (close == npos) return false;
    on_attr(text::trim_end(rest.substr(0, eq)), rest.substr(eq + 2, close - eq - 2));
    rest.remove_prefix(close + 1);
  }
}

std::optional<Event> build_event(std::string_view attr_text, std::string_view raw_body) {
  // A first pass judges the attributes and counts them, so a malformed event allocates
  // nothing and a good one gets its attribute list in one allocation.
  std::size_t count = 0;
  if (!read_attrs(attr_text, [&](std::string_view, std::string_view) { ++count; }))
    return std::nullopt;
  Event event;
  event.attrs.reserve(count);
  read_attrs(attr_text, [&](std::string_view key, std::string_view value) {
    event.attrs.emplace_back(std::string(key), unescape_entities(value));
  });
  event.body = unescape_entities(raw_body);
  return event;
}

// An optional "+" and one or more ASCII digits, at most 4294967295.
std::optional<std::uint32_t> parse_u32(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

}  // namespace

std::optional<std::string_view> Event::attr(std::string_view name) const {
  for (const auto& [key, value] : attrs)
    if (key == name) return value;
  return std::nullopt;
}

std::string unescape_entities(std::string_view s) {
  // One pass gives what the five replacements give when done in turn ("<br>" first, "&amp;"
  // last): no two patterns can overlap, and no character a replacement inserts occurs in a
  // pattern replaced after it.
  struct Entity {
    std::string_view from;
    char to;
  };
  static constexpr Entity kEntities[] = {
      {"<br>", '\n'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&amp;", '&'},
  };
  std::string out;
  out.reserve(s.size());
  std::size_t copied = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '<' && s[i] != '&') continue;
    std::string_view at = s.substr(i);
    for (const auto& e : kEntities) {
      if (!at.starts_with(e.from)) continue;
      out.append(s.substr(copied, i - copied));
      out.push_back(e.to);
      copied = i + e.from.size();
      i = copied - 1;
      break;
    }
  }
  out.append(s.substr(copied));
  return out;
}

std::optional<Event> parse_event(std::string_view s) {
  s = text::trim(s);
  if (!s.starts_with(kOpen)) return std::nullopt;
  std::size_t gt = s.find('>', kOpen.size());
  if (gt == npos || s.size() - gt - 1 < kClose.size() || !s.ends_with(kClose)) return std::nullopt;
  return build_event(s.substr(kOpen.size(), gt - kOpen.size()),
                     s.substr(gt + 1, s.size() - kClose.size() - gt - 1));
}

std::vector<Event> parse_events(std::string_view s) {
  std::vector<Event> events;
  std::size_t pos = 0;
  for (;;) {
    std::size_t close = s.find(kClose, pos);
    std::string_view piece = s.substr(pos, close == npos ? npos : close - pos);
    if (std::size_t open = piece.find(kOpen); open != npos) {
      // Parsing `head + "</EVENT>"`: when the head holds no ">" the first one is the closing
      // tag's own, which fewer than eight bytes follow, so the piece yields nothing.
      std::string_view head = text::trim_end(piece.substr(open));
      if (std::size_t gt = head.find('>', kOpen.size()); gt != npos) {
        auto event = build_event(head.substr(kOpen.size(), gt - kOpen.size()), head.substr(gt + 1));
        if (event) events.push_back(std::move(*event));
      }
    }
    if (close == npos) return events;
    pos = close + kClose.size();
  }
}

std::vector<EventItem> split_event_items(std::string_view line) {
  std::vector<EventItem> items;
  std::string_view rest = line;
  for (;;) {
    std::size_t open = rest.find(kOpen);
    if (open == npos) break;
    rest.remove_prefix(open);
    bool is_part = rest.starts_with(kPartOpen);
    std::string_view close_tag = is_part ? kPartClose : kClose;
    std::size_t close = rest.find(close_tag);
    if (close == npos) break;
    std::string_view element = rest.substr(0, close + close_tag.size());
    rest.remove_prefix(element.size());
    if (!is_part) {
      items.push_back({EventItem::Whole{element}});
    } else if (auto part = parse_event_part(element)) {
      items.push_back({std::move(*part)});
    }
  }
  return items;
}

std::optional<EventPart> parse_event_part(std::string_view s) {
  s = text::trim(s);
  if (!s.starts_with(kPartOpen)) return std::nullopt;
  std::size_t gt = s.find('>', kPartOpen.size());
  if (gt == npos || s.size() - gt - 1 < kPartClose.size() || !s.ends_with(kPartClose))
    return std::nullopt;
  std::string_view attr_text = text::trim(s.substr(kPartOpen.size(), gt - kPartOpen.size()));
  if (attr_text.empty()) return std::nullopt;

  std::optional<std::string_view> id, seq;
  bool ok = read_attrs(attr_text, [&](std::string_view key, std::string_view value) {
    if (key == "id") id = value;
    else if (key == "seq") seq = value;
  });
  if (!ok || !id || !seq) return std::nullopt;
  std::size_t slash = seq->find('/');
  if (slash == npos) return std::nullopt;
  auto index = parse_u32(text::trim(seq->substr(0, slash)));
  auto total = parse_u32(text::trim(seq->substr(slash + 1)));
  if (!index || !total) return std::nullopt;
  return EventPart{std::string(*id), std::string(s.substr(gt + 1, s.size() - kPartClose.size() - gt - 1)),
                   *index, *total};
}

}  // namespace qmh::event
