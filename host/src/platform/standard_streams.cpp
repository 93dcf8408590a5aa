// The parts of the standard streams that are the same on every platform.
#include "platform/standard_streams.h"

namespace qmh::platform {

std::optional<std::string> read_stream_bytes(std::FILE* in) {
  std::string body;
  char buf[65536];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, in)) > 0) body.append(buf, n);
  if (std::ferror(in)) return std::nullopt;
  return body;
}

}  // namespace qmh::platform
