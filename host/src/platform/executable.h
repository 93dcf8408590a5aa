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

// A file marked as some process's running image. Windows refuses by itself to delete or
// replace the file a process runs from; POSIX does not, so a process that relies on that marks
// its image with a shared advisory lock (flock) for as long as it holds a RunningImage.
// Move-only; releasing it (or the process ending) removes the mark.
class RunningImage {
 public:
  RunningImage() = default;
  RunningImage(RunningImage&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  RunningImage& operator=(RunningImage&& o) noexcept;
  RunningImage(const RunningImage&) = delete;
  RunningImage& operator=(const RunningImage&) = delete;
  ~RunningImage();

 private:
  friend RunningImage mark_running_image(const std::filesystem::path& path);
  explicit RunningImage(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Marks the file at `path` as this process's running image. Where the mark cannot be made
// (no such file, no lock support) the result holds none; nothing fails.
RunningImage mark_running_image(const std::filesystem::path& path);

// True when a RunningImage other than the caller's own holds a mark on the file at `path`;
// false when there is none or the file cannot be opened. Always false on Windows, where
// deleting or replacing a running image fails of itself.
bool is_running_image(const std::filesystem::path& path);

}  // namespace qmh::platform
