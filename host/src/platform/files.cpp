// The parts of the file seam that are the same on every platform.
#include "platform/files.h"

#include "text.h"

namespace qmh::platform {

FileResult<std::string> read_text(const std::filesystem::path& path) {
  auto bytes = read_bytes(path);
  if (bytes && !text::is_utf8(*bytes))
    return std::unexpected(FileError{FileErrorKind::InvalidData, std::string(kNotUtf8)});
  return bytes;
}

std::filesystem::path temp_path_for(const std::filesystem::path& target) {
  std::filesystem::path tmp = target;
  tmp += ".tmp";
  return tmp;
}

}  // namespace qmh::platform
