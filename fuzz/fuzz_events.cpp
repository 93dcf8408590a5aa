// parse_events over any poll output, raw, as the runner decodes it and with tag tokens
// expanded, and the single EVENT and fragment parsers and the line cutter over the same bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "event.h"
#include "event_tokens.h"
#include "text.h"

namespace {

void check_items(std::string_view line) {
  for (const auto& item : qmh::event::split_event_items(line)) {
    if (auto* whole = std::get_if<qmh::event::EventItem::Whole>(&item.value)) {
      const auto& t = whole->text;
      if (t.data() < line.data() || t.data() + t.size() > line.data() + line.size()) __builtin_trap();
      if (!t.starts_with("<EVENT") || !t.ends_with("</EVENT>")) __builtin_trap();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view raw(reinterpret_cast<const char*>(data), size);
  std::string text = qmh::text::from_utf8_lossy(raw);
  std::string tokens = qmh::text::from_utf8_lossy(expand_event_tokens(raw));
  for (std::string_view in : {raw, std::string_view(text), std::string_view(tokens)}) {
    for (const auto& event : qmh::event::parse_events(in)) {
      // A decoded text is never longer than what it was decoded from.
      if (event.body.size() > in.size()) __builtin_trap();
    }
    (void)qmh::event::parse_event(in);
    (void)qmh::event::parse_event_part(in);
    check_items(in);
  }
  return 0;
}
