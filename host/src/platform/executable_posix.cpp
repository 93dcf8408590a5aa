/*
 * Provides the POSIX side of locating the running executable, reading a file's modification time
 * and marking a running image. The mark is a shared, non-blocking flock held on a descriptor that
 * RunningImage owns and closes when it is destroyed or assigned over. is_running_image probes the
 * mark by trying an exclusive lock on a fresh descriptor.
 */
#include "platform/executable.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <string>

namespace qmh::platform {

std::optional<std::filesystem::path> current_exe_path() {
  std::string buf(256, '\0');
  for (;;) {
    // readlink neither NUL-terminates nor reports truncation. A result that fills the buffer may
    // therefore be cut off, so the buffer doubles and the call is retried.
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      return std::filesystem::path(buf);
    }
    // The buffer stops growing at 1 MiB, so a link that keeps filling it cannot grow the buffer
    // forever.
    if (buf.size() >= (1u << 20)) return std::nullopt;
    buf.resize(buf.size() * 2);
  }
}

std::optional<std::uint64_t> last_write_time(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000000000u +
         static_cast<std::uint64_t>(st.st_mtim.tv_nsec);
}

RunningImage& RunningImage::operator=(RunningImage&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

RunningImage::~RunningImage() {
  if (fd_ >= 0) ::close(fd_);
}

RunningImage mark_running_image(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return RunningImage();
  int r;
  // Only EINTR is retried. LOCK_NB makes a conflict fail at once instead of blocking, and a shared
  // lock lets several running copies mark the same file.
  while ((r = ::flock(fd, LOCK_SH | LOCK_NB)) != 0 && errno == EINTR) {
  }
  if (r != 0) {
    ::close(fd);
    return RunningImage();
  }
  return RunningImage(fd);
}

bool is_running_image(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int r;
  while ((r = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  // Only EWOULDBLOCK counts as a held mark. Any other failure, such as no lock support, reads as
  // no mark.
  const bool held = r != 0 && errno == EWOULDBLOCK;
  ::close(fd);  // also drops the probe's own lock
  return held;
}

}  // namespace qmh::platform
