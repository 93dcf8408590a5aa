#include "platform/standard_streams.h"

namespace qmh::platform {

// POSIX streams never translate line ends and standard error starts unbuffered.
void set_up_standard_streams() {}

// A terminal takes the bytes as they are.
void write_stream(std::FILE* out, std::string_view bytes) {
  if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), out);
}

std::optional<std::string> read_stream(std::FILE* in) { return read_stream_bytes(in); }

}  // namespace qmh::platform
