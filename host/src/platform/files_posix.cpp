#include "platform/files.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <utility>

#include "platform/dir_listing.h"
#include "text.h"

namespace qmh::platform {
namespace {

// glibc gives the GNU strerror_r (returns the text), other libcs the XSI one (fills buf).
[[maybe_unused]] const char* strerror_result(int rc, const char* buf) { return rc == 0 ? buf : nullptr; }
[[maybe_unused]] const char* strerror_result(const char* text, const char*) { return text; }

FileErrorKind kind_of(int code) {
  switch (code) {
    case ENOENT: return FileErrorKind::NotFound;
    case EACCES:
    case EPERM: return FileErrorKind::PermissionDenied;
    case EEXIST: return FileErrorKind::AlreadyExists;
    default: return FileErrorKind::Other;
  }
}

std::unexpected<FileError> last_error() { return std::unexpected(os_error(errno)); }

// Owns a descriptor; close() reports the close error, the destructor ignores it.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { if (fd_ >= 0) ::close(fd_); }
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  FileResult<void> close() {
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0 && errno != EINTR) return last_error();
    return {};
  }

 private:
  int fd_;
};

Fd open_fd(const std::filesystem::path& path, int flags, mode_t mode = 0) {
  int fd;
  do fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  while (fd < 0 && errno == EINTR);
  return Fd(fd);
}

// Writes every byte of the buffers, in as few calls as the system allows (one, normally).
// `written` counts the bytes that reached the file, also when a later call fails.
FileResult<void> write_all(int fd, iovec* iov, int count, std::size_t& written) {
  while (count > 0) {
    ssize_t n = ::writev(fd, iov, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    auto left = static_cast<std::size_t>(n);
    written += left;
    while (count > 0 && left >= iov->iov_len) {
      left -= iov->iov_len;
      ++iov;
      --count;
    }
    if (count > 0) {
      iov->iov_base = static_cast<char*>(iov->iov_base) + left;
      iov->iov_len -= left;
    }
  }
  return {};
}

FileResult<void> write_all(int fd, std::string_view bytes) {
  iovec iov{const_cast<char*>(bytes.data()), bytes.size()};
  std::size_t written = 0;
  return write_all(fd, &iov, bytes.empty() ? 0 : 1, written);
}

FileResult<void> sync_fd(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return last_error();
  }
  return {};
}

// Opens with `flags`, writes `bytes`, flushes, closes.
FileResult<void> write_and_sync(const std::filesystem::path& path, int flags, mode_t mode,
                                std::string_view bytes) {
  Fd fd = open_fd(path, flags, mode);
  if (!fd.ok()) return last_error();
  if (auto r = write_all(fd.get(), bytes); !r) return r;
  if (auto r = sync_fd(fd.get()); !r) return r;
  return fd.close();
}

}  // namespace

FileError os_error(int code) {
  char buf[256] = {};
  const char* msg = strerror_result(::strerror_r(code, buf, sizeof buf), buf);
  std::string text = msg != nullptr ? std::string(text::trim_end(msg))
                                    : "Unknown error " + std::to_string(code);
  text += " (os error " + std::to_string(code) + ")";
  return FileError{kind_of(code), std::move(text)};
}

FileResult<std::string> read_bytes(const std::filesystem::path& path) {
  Fd fd = open_fd(path, O_RDONLY);
  if (!fd.ok()) return last_error();
  struct stat st {};
  std::size_t hint = 0;
  if (::fstat(fd.get(), &st) == 0 && st.st_size > 0) hint = static_cast<std::size_t>(st.st_size);
  std::string out;
  out.resize(hint + 1);  // one spare byte so that a file of the expected size ends in one read
  std::size_t used = 0;
  for (;;) {
    if (used == out.size()) out.resize(out.size() * 2);
    ssize_t n = ::read(fd.get(), out.data() + used, out.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  out.resize(used);
  return out;
}

FileResult<std::uint64_t> file_size(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return last_error();
  return static_cast<std::uint64_t>(st.st_size);
}

FileResult<ReadFile> ReadFile::open(const std::filesystem::path& path) {
  Fd fd = open_fd(path, O_RDONLY);
  if (!fd.ok()) return last_error();
  return ReadFile(fd.release());
}

ReadFile::ReadFile(ReadFile&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

ReadFile& ReadFile::operator=(ReadFile&& other) noexcept {
  if (this != &other) {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

ReadFile::~ReadFile() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

FileResult<std::uint64_t> ReadFile::size() const {
  struct stat st {};
  if (::fstat(static_cast<int>(handle_), &st) != 0) return last_error();
  return static_cast<std::uint64_t>(st.st_size);
}

FileResult<std::size_t> ReadFile::read_at(std::uint64_t offset, std::span<char> buf) const {
  std::size_t used = 0;
  while (used < buf.size()) {
    ssize_t n = ::pread(static_cast<int>(handle_), buf.data() + used, buf.size() - used,
                        static_cast<off_t>(offset + used));
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  return used;
}

FileResult<void> append_line(const std::filesystem::path& path, std::string_view line) {
  Fd fd = open_fd(path, O_RDWR | O_APPEND | O_CREAT, 0666);
  if (!fd.ok()) return last_error();
  char nl = '\n';
  // A process killed inside an earlier append can leave a torn line without its "\n"
  // (Linux ends a write between pages on SIGKILL). End that fragment first, so it stays a
  // line of its own that readers skip, instead of swallowing this one.
  struct stat before {};
  if (::fstat(fd.get(), &before) != 0) return last_error();
  char last = '\n';
  if (before.st_size > 0 && ::pread(fd.get(), &last, 1, before.st_size - 1) != 1) last = '\n';
  iovec iov[3] = {{&nl, 1}, {const_cast<char*>(line.data()), line.size()}, {&nl, 1}};
  iovec* first = last == '\n' ? iov + 1 : iov;
  const int count = last == '\n' ? 2 : 3;
  std::size_t written = 0;
  if (auto r = write_all(fd.get(), first, count, written); !r) {
    // A part of a line (the disk filled, the size limit was hit) would run into the next
    // append and spoil that line too: cut it off again.
    struct stat st {};
    if (written > 0 && ::fstat(fd.get(), &st) == 0 && st.st_size >= static_cast<off_t>(written))
      (void)::ftruncate(fd.get(), st.st_size - static_cast<off_t>(written));
    return r;
  }
  if (auto r = sync_fd(fd.get()); !r) return r;
  return fd.close();
}

FileResult<void> create_if_missing(const std::filesystem::path& path) {
  Fd fd = open_fd(path, O_WRONLY | O_APPEND | O_CREAT, 0666);
  if (!fd.ok()) return last_error();
  return fd.close();
}

FileResult<void> create_new(const std::filesystem::path& path, std::string_view bytes,
                            FileMode mode) {
  return write_and_sync(path, O_WRONLY | O_CREAT | O_EXCL, mode, bytes);
}

FileResult<void> write_file(const std::filesystem::path& path, std::string_view bytes,
                            FileMode mode) {
  return write_and_sync(path, O_WRONLY | O_CREAT | O_TRUNC, mode, bytes);
}

FileResult<void> replace_file(const std::filesystem::path& target, std::string_view bytes,
                              FileMode mode) {
  return replace_file_by(target, [&](const ByteSink& sink) { return sink(bytes); }, mode);
}

FileResult<void> replace_file_by(const std::filesystem::path& target,
                                 const std::function<FileResult<void>(const ByteSink&)>& fill,
                                 FileMode mode) {
  const std::filesystem::path tmp = temp_path_for(target);
  // The temporary file may be left from an earlier replacement that died; start it afresh
  // so that it gets `mode` and no stale bytes.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return last_error();
  auto written = [&]() -> FileResult<void> {
    Fd fd = open_fd(tmp, O_WRONLY | O_CREAT | O_EXCL, mode);
    if (!fd.ok()) return last_error();
    if (auto r = fill([&](std::string_view bytes) { return write_all(fd.get(), bytes); }); !r)
      return r;
    if (auto r = sync_fd(fd.get()); !r) return r;
    return fd.close();
  }();
  if (!written) {
    ::unlink(tmp.c_str());
    return written;
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    FileError err = os_error(errno);
    ::unlink(tmp.c_str());
    return std::unexpected(std::move(err));
  }
  // Make the rename itself durable.
  std::filesystem::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  Fd dfd = open_fd(dir, O_RDONLY | O_DIRECTORY);
  if (!dfd.ok()) return last_error();
  if (auto r = sync_fd(dfd.get()); !r) return r;
  return dfd.close();
}

FileResult<void> create_dirs(const std::filesystem::path& path) {
  // Try the directory itself first; only when its parent is missing, make the parent.
  // What the host keeps is private: its directories are the owner's alone, whatever the
  // umask.
  constexpr mode_t kOwnerOnly = 0700;
  if (path.empty()) return {};
  if (::mkdir(path.c_str(), kOwnerOnly) == 0) return {};
  int code = errno;
  if (code == ENOENT && path.has_relative_path() && path.parent_path() != path) {
    if (auto r = create_dirs(path.parent_path()); !r) return r;
    if (::mkdir(path.c_str(), kOwnerOnly) == 0) return {};
    code = errno;
  }
  if (code == EEXIST && is_dir(path)) return {};
  return std::unexpected(os_error(code));
}

FileResult<void> restrict_to_owner(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return last_error();
  if ((st.st_mode & 07777) == 0600) return {};
  if (::chmod(path.c_str(), 0600) != 0) return last_error();
  return {};
}

FileResult<std::vector<std::string>> list_dir(const std::filesystem::path& path,
                                              UnreadableEntry unreadable) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return last_error();
  auto names = collect_listing(
      [&]() -> FileResult<std::optional<ListedName>> {
        for (;;) {
          errno = 0;
          const dirent* ent = ::readdir(dir);
          if (ent == nullptr) {
            if (errno != 0) return last_error();
            return std::nullopt;
          }
          const std::string_view name = ent->d_name;
          if (name == "." || name == "..") continue;
          return ListedName{std::string(name), text::is_utf8(name)};
        }
      },
      unreadable);
  ::closedir(dir);
  return names;
}

FileResult<void> remove_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0) return last_error();
  return {};
}

bool path_exists(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool is_dir(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace qmh::platform
