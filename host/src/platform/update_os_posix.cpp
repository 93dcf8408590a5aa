#include "platform/update_os.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/files.h"

namespace qmh::platform {
namespace {

std::unexpected<std::string> failed(const char* step) {
  return std::unexpected(std::string(step) + ": " + os_error(errno).text);
}

// Owns a descriptor.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

bool write_all(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

bool sync(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

// Copies every byte of `from` into `to` from the start.
bool copy_bytes(int from, int to) {
  std::vector<char> buf(256 * 1024);
  for (;;) {
    ssize_t n = ::read(from, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    if (!write_all(to, buf.data(), static_cast<std::size_t>(n))) return false;
  }
}

// Opens the temporary file and locks it for this process alone; fails when it cannot be
// made, or when another process holds it.
std::expected<Fd, std::string> lock_temp(const std::filesystem::path& tmp) {
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.fd < 0) return failed("create temporary copy");
  int r;
  while ((r = ::flock(fd.fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  if (r != 0) return failed("lock temporary copy");
  // The name may have moved on (another process put its copy in place between the open
  // and the lock): write only into the file the name still holds.
  struct stat held {}, named {};
  if (::fstat(fd.fd, &held) != 0) return failed("examine temporary copy");
  if (::lstat(tmp.c_str(), &named) != 0 || named.st_ino != held.st_ino || named.st_dev != held.st_dev) {
    errno = EBUSY;
    return failed("lock temporary copy");
  }
  return fd;
}

}  // namespace

std::string current_dir_text() {
  std::string buf(256, '\0');
  for (;;) {
    if (::getcwd(buf.data(), buf.size()) != nullptr) {
      buf.resize(std::strlen(buf.c_str()));
      return buf;
    }
    if (errno != ERANGE || buf.size() >= (1u << 20)) return {};
    buf.resize(buf.size() * 2);
  }
}

std::expected<void, std::string> swap_in_copy(const std::filesystem::path& exe,
                                              const std::filesystem::path& prev) {
  Fd src(::open(exe.c_str(), O_RDONLY | O_CLOEXEC));
  if (src.fd < 0) return failed("open executable");
  struct stat st {};
  if (::fstat(src.fd, &st) != 0) return failed("examine executable");
  if (!S_ISREG(st.st_mode)) {
    errno = EINVAL;
    return failed("open executable");
  }

  const std::filesystem::path tmp = temp_path_for(exe);
  auto dst = lock_temp(tmp);
  if (!dst) return std::unexpected(std::move(dst.error()));
  // From here the temporary file is ours: on any failure it goes again.
  auto give_up = [&](const char* step) {
    const int code = errno;
    ::unlink(tmp.c_str());
    errno = code;
    return failed(step);
  };
  if (::ftruncate(dst->fd, 0) != 0) return give_up("truncate temporary copy");
  if (!copy_bytes(src.fd, dst->fd)) return give_up("write temporary copy");
  if (::fchmod(dst->fd, st.st_mode & 07777) != 0) return give_up("set copy's mode");
  if (!sync(dst->fd)) return give_up("flush temporary copy");

  // The original keeps its place while it gains its second name (made under a spare name
  // and renamed over `prev`, which replaces a previous copy that could not be deleted);
  // then one rename puts the copy at `exe`. A file system without hard links falls back to
  // moving the original aside first.
  const std::filesystem::path spare = temp_path_for(prev);
  ::unlink(spare.c_str());
  if (::link(exe.c_str(), spare.c_str()) == 0) {
    if (::rename(spare.c_str(), prev.c_str()) != 0) {
      const int code = errno;
      ::unlink(spare.c_str());
      errno = code;
      return give_up("keep previous copy");
    }
    if (::rename(tmp.c_str(), exe.c_str()) != 0) return give_up("move copy into place");
  } else {
    if (::rename(exe.c_str(), prev.c_str()) != 0) return give_up("move executable aside");
    if (::rename(tmp.c_str(), exe.c_str()) != 0) {
      const int code = errno;
      ::rename(prev.c_str(), exe.c_str());
      errno = code;
      return give_up("move copy into place");
    }
  }
  // Make the renames durable.
  std::filesystem::path dir = exe.parent_path();
  if (dir.empty()) dir = ".";
  Fd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd.fd >= 0) (void)sync(dfd.fd);
  return {};
}

}  // namespace qmh::platform
