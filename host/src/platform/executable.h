// Where the running executable lives, and the last-write time of a file, as the in-place
// update watches them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace qmh::platform {

// Full path of the running executable (Linux: /proc/self/exe); none when it cannot be found.
std::optional<std::filesystem::path> current_exe_path();

// Last-write time of the file at `path` as one 64-bit count: nanoseconds since the Unix epoch
// on POSIX, FILETIME ticks (100 ns since 1601) on Windows. None when the file cannot be read.
std::optional<std::uint64_t> last_write_time(const std::filesystem::path& path);

}  // namespace qmh::platform
