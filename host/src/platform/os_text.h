// Texts the operating system hands the program — its arguments, environment variables and
// paths — as UTF-8, and UTF-8 texts back into paths. On POSIX these are bytes, checked as
// UTF-8; on Windows they are UTF-16 and converted here, never through the ANSI code page.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qmh::platform {

// The arguments after the program's name, each as text; a part that is not valid Unicode
// becomes U+FFFD. `argv` is used on POSIX; Windows reads its UTF-16 command line instead.
std::vector<std::string> program_arguments(int argc, const char* const* argv);

// An environment variable's value when it is set and valid Unicode (an empty value too).
std::optional<std::string> env_text(const char* name);

// The path that the text names.
std::filesystem::path path_from_text(std::string_view text);

// The path as text, none when it is not valid Unicode.
std::optional<std::string> path_text(const std::filesystem::path& path);

}  // namespace qmh::platform
