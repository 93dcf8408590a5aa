// One PartAssembler fed the input (tag tokens expanded) line by line, as the relay listener
// feeds it. What comes back is never more than went in: every byte returned is a byte of a
// line, and a chunk is returned at most once.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "event_tokens.h"
#include "part_assembler.h"
#include "text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string in = expand_event_tokens(std::string_view(reinterpret_cast<const char*>(data), size));
  qmh::event::PartAssembler assembler;
  std::size_t read = 0, returned = 0;
  for (std::string_view line : qmh::text::split_lines(in)) {
    read += line.size();
    for (const auto& t : assembler.push_line(line)) returned += t.size();
    if (returned > read) __builtin_trap();
  }
  return 0;
}
