/*
 * Hands POSIX bytes on as UTF-8 text unchanged: arguments are repaired lossily, while environment
 * values and paths that are not valid UTF-8 give none.
 */
#include "platform/os_text.h"

#include <cstdlib>

#include "text.h"

namespace qmh::platform {

std::vector<std::string> program_arguments(int argc, const char* const* argv) {
  std::vector<std::string> args;
  // Index 0, the program's name, is skipped.
  for (int i = 1; i < argc; ++i) args.push_back(text::from_utf8_lossy(argv[i]));
  return args;
}

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || !text::is_utf8(v)) return std::nullopt;
  return std::string(v);
}

std::filesystem::path path_from_text(std::string_view text) { return std::filesystem::path(text); }

std::optional<std::string> path_text(const std::filesystem::path& path) {
  if (!text::is_utf8(path.native())) return std::nullopt;
  return path.native();
}

}  // namespace qmh::platform
