/*
 * Fuzzes the text helpers: lossy decoding must always give UTF-8 and leave valid UTF-8 unchanged,
 * and trimming and line splitting must return on any bytes.
 */
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto lossy = qmh::text::from_utf8_lossy(in);
  if (!qmh::text::is_utf8(lossy)) __builtin_trap();
  if (qmh::text::is_utf8(in)) {
    if (lossy != in) __builtin_trap();
    (void)qmh::text::trim(in);
  }
  (void)qmh::text::split_lines(in);
  return 0;
}
