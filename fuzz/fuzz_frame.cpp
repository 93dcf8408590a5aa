// read_frame on any byte stream, delivered in pieces of a size taken from the first input
// byte: it must not crash or hang, must consume no more than one frame, and must refuse an
// over-long length before reading its payload.
#include <cstddef>
#include <cstdint>
#include <string>

#include "frame.h"
#include "memory_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  qmh::testing::MemoryReader in;
  in.piece = 1 + data[0] % 16;
  in.data.assign(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto result = qmh::testing::run_to_completion(qmh::read_frame(in));
  std::uint32_t len = 0;
  for (std::size_t k = 0; k < 4 && k < in.data.size(); ++k)
    len = len << 8 | static_cast<std::uint8_t>(in.data[k]);
  if (in.data.size() >= 4 && len > qmh::MAX_FRAME_LEN) {
    if (result || result.error().text != "frame too large" || in.pos != 4) __builtin_trap();
  } else if (in.pos > 4 + static_cast<std::size_t>(len)) {
    __builtin_trap();
  }
  if (result && in.pos != 4 + static_cast<std::size_t>(len)) __builtin_trap();
  return 0;
}
