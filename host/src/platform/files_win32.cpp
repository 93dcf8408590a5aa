#include "platform/files.h"

#include <aclapi.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>

#include "platform/dir_listing.h"
#include "platform/wide_text.h"
#include "platform/win32.h"
#include "platform/win32_files.h"
#include "text.h"

namespace qmh::platform {
namespace {

// Every file is opened with all three sharing modes, so that a reader never blocks an append
// or a replacement (the history's readers take no lock) and the other way round.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// WriteFile and ReadFile take a 32-bit count; larger buffers go in pieces of this size.
constexpr std::size_t kMaxChunk = std::size_t{1} << 30;

FileErrorKind kind_of(int code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: return FileErrorKind::NotFound;
    case ERROR_ACCESS_DENIED: return FileErrorKind::PermissionDenied;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: return FileErrorKind::AlreadyExists;
    default: return FileErrorKind::Other;
  }
}

std::unexpected<FileError> error_of(DWORD code) {
  return std::unexpected(os_error(static_cast<int>(code)));
}
std::unexpected<FileError> last_error() { return error_of(::GetLastError()); }

UniqueHandle open_file(const std::filesystem::path& path, DWORD access, DWORD disposition,
                       DWORD flags = 0, SECURITY_ATTRIBUTES* security = nullptr) {
  return UniqueHandle(::CreateFileW(literal_path(path).c_str(), access, kShareAll, security,
                                    disposition, FILE_ATTRIBUTE_NORMAL | flags, nullptr));
}

// A mode that gives the group and others nothing asks for a file of the user's alone.
bool is_private(FileMode mode) { return (mode & 077) == 0; }

// The access that a new file made with `mode` gets: owner-only for a private mode (none when
// the token's user cannot be read: the call fails then rather than make the file open to
// others), else what its directory passes on.
struct NewFileAccess {
  std::unique_ptr<OwnerOnlyAccess> owner_only;
  bool failed = false;
  SECURITY_ATTRIBUTES* attributes() { return owner_only ? &owner_only->attributes : nullptr; }
};
NewFileAccess access_for(FileMode mode) {
  if (!is_private(mode)) return {};
  NewFileAccess access{owner_only_access(/*directory=*/false)};
  access.failed = access.owner_only == nullptr;
  return access;
}

FileResult<void> close_file(UniqueHandle& h) {
  if (!h.close()) return last_error();
  return {};
}

// Writes every byte; at the end of the file when `at_end` (each piece is appended), else at
// the file pointer. `written` counts the bytes that reached the file, also when a later
// piece fails.
FileResult<void> write_all(HANDLE h, std::string_view bytes, bool at_end, std::size_t& written) {
  while (!bytes.empty()) {
    const auto chunk = static_cast<DWORD>(std::min(bytes.size(), kMaxChunk));
    OVERLAPPED end{};
    end.Offset = 0xFFFFFFFF;  // both halves all ones: write at the end of the file
    end.OffsetHigh = 0xFFFFFFFF;
    DWORD n = 0;
    if (!::WriteFile(h, bytes.data(), chunk, &n, at_end ? &end : nullptr)) return last_error();
    if (n == 0) return error_of(ERROR_WRITE_FAULT);
    written += n;
    bytes.remove_prefix(n);
  }
  return {};
}

FileResult<void> flush(HANDLE h) {
  if (!::FlushFileBuffers(h)) return last_error();
  return {};
}

FileResult<std::uint64_t> size_of(HANDLE h) {
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(h, &size)) return last_error();
  return static_cast<std::uint64_t>(size.QuadPart);
}

// Opens with `disposition` for writing (a new file gets `mode`'s access), writes `bytes`,
// flushes, closes.
FileResult<void> write_and_flush(const std::filesystem::path& path, DWORD disposition,
                                 std::string_view bytes, FileMode mode) {
  NewFileAccess access = access_for(mode);
  if (access.failed) return last_error();
  UniqueHandle h = open_file(path, GENERIC_WRITE, disposition, 0, access.attributes());
  if (!h) return last_error();
  std::size_t written = 0;
  if (auto r = write_all(h.get(), bytes, /*at_end=*/false, written); !r) return r;
  if (auto r = flush(h.get()); !r) return r;
  return close_file(h);
}

// The attributes of what `path` names, following symbolic links (the open resolves them);
// none when it cannot be examined.
std::optional<DWORD> attributes_of(const std::filesystem::path& path) {
  // No access asked for: only metadata is read. Backup semantics let directories open too.
  UniqueHandle h = open_file(path, 0, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
  if (h) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(h.get(), &info)) return std::nullopt;
    return info.dwFileAttributes;
  }
  if (::GetLastError() == ERROR_SHARING_VIOLATION) {
    // A file that someone holds without sharing still has attributes.
    DWORD a = ::GetFileAttributesW(literal_path(path).c_str());
    if (a != INVALID_FILE_ATTRIBUTES) return a;
  }
  return std::nullopt;
}

bool is_absent(DWORD code) { return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND; }

}  // namespace

FileError os_error(int code) {
  wchar_t buf[2048];
  DWORD n = ::FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             static_cast<DWORD>(code), 0, buf, static_cast<DWORD>(std::size(buf)),
                             nullptr);
  std::string message = n > 0 ? from_wide(std::wstring_view(buf, n)) : std::string();
  std::string text = !message.empty() ? std::string(text::trim_end(message))
                                      : "Unknown error " + std::to_string(code);
  text += " (os error " + std::to_string(code) + ")";
  return FileError{kind_of(code), std::move(text)};
}

FileResult<std::string> read_bytes(const std::filesystem::path& path) {
  UniqueHandle h = open_file(path, GENERIC_READ, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN);
  if (!h) return last_error();
  std::size_t hint = 0;
  if (auto size = size_of(h.get())) hint = static_cast<std::size_t>(*size);
  std::string out;
  out.resize(hint + 1);  // one spare byte so that a file of the expected size ends in one read
  std::size_t used = 0;
  for (;;) {
    if (used == out.size()) out.resize(out.size() * 2);
    const auto want = static_cast<DWORD>(std::min(out.size() - used, kMaxChunk));
    DWORD n = 0;
    if (!::ReadFile(h.get(), out.data() + used, want, &n, nullptr)) return last_error();
    if (n == 0) break;
    used += n;
  }
  out.resize(used);
  return out;
}

FileResult<std::uint64_t> file_size(const std::filesystem::path& path) {
  UniqueHandle h = open_file(path, 0, OPEN_EXISTING);  // no access: metadata only
  if (!h) return last_error();
  return size_of(h.get());
}

FileResult<ReadFile> ReadFile::open(const std::filesystem::path& path) {
  UniqueHandle h = open_file(path, GENERIC_READ, OPEN_EXISTING);
  if (!h) return last_error();
  return ReadFile(reinterpret_cast<std::intptr_t>(h.release()));
}

ReadFile::ReadFile(ReadFile&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

ReadFile& ReadFile::operator=(ReadFile&& other) noexcept {
  if (this != &other) {
    UniqueHandle closing(reinterpret_cast<HANDLE>(handle_));
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

ReadFile::~ReadFile() { UniqueHandle closing(reinterpret_cast<HANDLE>(handle_)); }

FileResult<std::uint64_t> ReadFile::size() const {
  return size_of(reinterpret_cast<HANDLE>(handle_));
}

FileResult<std::size_t> ReadFile::read_at(std::uint64_t offset, std::span<char> buf) const {
  std::size_t used = 0;
  while (used < buf.size()) {
    const std::uint64_t at = offset + used;
    OVERLAPPED where{};
    where.Offset = static_cast<DWORD>(at);
    where.OffsetHigh = static_cast<DWORD>(at >> 32);
    const auto want = static_cast<DWORD>(std::min(buf.size() - used, kMaxChunk));
    DWORD n = 0;
    if (!::ReadFile(reinterpret_cast<HANDLE>(handle_), buf.data() + used, want, &n, &where)) {
      if (::GetLastError() == ERROR_HANDLE_EOF) break;
      return last_error();
    }
    if (n == 0) break;
    used += n;
  }
  return used;
}

FileResult<void> append_line(const std::filesystem::path& path, std::string_view line) {
  UniqueHandle h = open_file(path, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS);
  if (!h) return last_error();
  // A host killed inside an earlier append can leave a torn line without its "\n". End that
  // fragment first, so it stays a line of its own that readers skip, instead of swallowing
  // this one.
  auto before = size_of(h.get());
  if (!before) return std::unexpected(before.error());
  char last = '\n';
  if (*before > 0) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(*before - 1);
    at.OffsetHigh = static_cast<DWORD>((*before - 1) >> 32);
    DWORD got = 0;
    if (!::ReadFile(h.get(), &last, 1, &got, &at) || got != 1) last = '\n';
  }
  std::string record;
  record.reserve(line.size() + 2);
  if (last != '\n') record += '\n';
  record += line;
  record += '\n';
  std::size_t written = 0;
  if (auto r = write_all(h.get(), record, /*at_end=*/true, written); !r) {
    // A part of a line (the disk filled) would run into the next append and spoil that line
    // too: cut it off again.
    auto now = size_of(h.get());
    if (written > 0 && now && *now >= written) {
      FILE_END_OF_FILE_INFO eof{};
      eof.EndOfFile.QuadPart = static_cast<LONGLONG>(*now - written);
      (void)::SetFileInformationByHandle(h.get(), FileEndOfFileInfo, &eof, sizeof eof);
    }
    return r;
  }
  if (auto r = flush(h.get()); !r) return r;
  return close_file(h);
}

FileResult<void> create_if_missing(const std::filesystem::path& path) {
  UniqueHandle h = open_file(path, GENERIC_WRITE, OPEN_ALWAYS);
  if (!h) return last_error();
  return close_file(h);
}

FileResult<void> create_new(const std::filesystem::path& path, std::string_view bytes,
                            FileMode mode) {
  return write_and_flush(path, CREATE_NEW, bytes, mode);
}

FileResult<void> write_file(const std::filesystem::path& path, std::string_view bytes,
                            FileMode mode) {
  return write_and_flush(path, CREATE_ALWAYS, bytes, mode);
}

FileResult<void> replace_file(const std::filesystem::path& target, std::string_view bytes,
                              FileMode mode) {
  return replace_file_by(target, [&](const ByteSink& sink) { return sink(bytes); }, mode);
}

FileResult<void> replace_file_by(const std::filesystem::path& target,
                                 const std::function<FileResult<void>(const ByteSink&)>& fill,
                                 FileMode mode) {
  const std::filesystem::path tmp = temp_path_for(target);
  const std::wstring tmp_path = literal_path(tmp);
  // The temporary file may be left from an earlier replacement that died; start it afresh.
  if (!::DeleteFileW(tmp_path.c_str()) && !is_absent(::GetLastError())) return last_error();
  NewFileAccess access = access_for(mode);
  if (access.failed) return last_error();
  auto written = [&]() -> FileResult<void> {
    // The new file keeps its access when it takes the target's place.
    UniqueHandle h = open_file(tmp, GENERIC_WRITE, CREATE_NEW, 0, access.attributes());
    if (!h) return last_error();
    auto sink = [&](std::string_view bytes) -> FileResult<void> {
      std::size_t count = 0;
      return write_all(h.get(), bytes, /*at_end=*/false, count);
    };
    if (auto r = fill(sink); !r) return r;
    if (auto r = flush(h.get()); !r) return r;
    return close_file(h);
  }();
  if (!written) {
    ::DeleteFileW(tmp_path.c_str());
    return written;
  }
  // Write-through: the call returns once the rename itself is on disk.
  if (!::MoveFileExW(tmp_path.c_str(), literal_path(target).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    FileError err = os_error(static_cast<int>(::GetLastError()));
    ::DeleteFileW(tmp_path.c_str());
    return std::unexpected(std::move(err));
  }
  return {};
}

FileResult<void> create_dirs(const std::filesystem::path& path) {
  // Try the directory itself first; only when its parent is missing, make the parent.
  // What the host keeps is private: the directories it makes are the user's alone, and so
  // is what is made inside them.
  if (path.empty()) return {};
  auto owner_only = owner_only_access(/*directory=*/true);
  if (!owner_only) return last_error();
  const std::wstring dir = literal_path(path);
  if (::CreateDirectoryW(dir.c_str(), &owner_only->attributes)) return {};
  DWORD code = ::GetLastError();
  if (is_absent(code) && path.has_relative_path() && path.parent_path() != path) {
    if (auto r = create_dirs(path.parent_path()); !r) return r;
    if (::CreateDirectoryW(dir.c_str(), &owner_only->attributes)) return {};
    code = ::GetLastError();
  }
  // A drive or share root is refused with access denied rather than reported as existing.
  if ((code == ERROR_ALREADY_EXISTS || code == ERROR_ACCESS_DENIED) && is_dir(path)) return {};
  return error_of(code);
}

FileResult<void> restrict_to_owner(const std::filesystem::path& path) {
  // The owner may always read and change a file's DACL, whatever the DACL says.
  UniqueHandle h = open_file(path, READ_CONTROL | WRITE_DAC, OPEN_EXISTING);
  if (!h) return last_error();
  auto owner_only = owner_only_access(/*directory=*/false);
  if (!owner_only) return last_error();
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  DWORD code = ::GetSecurityInfo(h.get(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                 nullptr, &dacl, nullptr, &descriptor);
  if (code != ERROR_SUCCESS) return error_of(code);
  const bool alone = grants_owner_alone(dacl, owner_only->user_sid());
  ::LocalFree(descriptor);
  if (alone) return {};
  code = ::SetSecurityInfo(h.get(), SE_FILE_OBJECT,
                           DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                           nullptr, nullptr, owner_only->dacl(), nullptr);
  if (code != ERROR_SUCCESS) return error_of(code);
  return {};
}

FileResult<std::vector<std::string>> list_dir(const std::filesystem::path& path,
                                              UnreadableEntry unreadable) {
  const std::filesystem::path pattern = path / L"*";
  WIN32_FIND_DATAW entry{};
  HANDLE found = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &entry,
                                    FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
  if (found == INVALID_HANDLE_VALUE) {
    DWORD code = ::GetLastError();
    // A root directory lists no "." or "..", so when empty it matches nothing at all.
    if (code == ERROR_FILE_NOT_FOUND && is_dir(path)) return std::vector<std::string>();
    return error_of(code);
  }
  bool have = true;  // `entry` holds an entry not yet given
  auto names = collect_listing(
      [&]() -> FileResult<std::optional<ListedName>> {
        for (;;) {
          if (!have && !::FindNextFileW(found, &entry)) {
            const DWORD code = ::GetLastError();
            if (code == ERROR_NO_MORE_FILES) return std::nullopt;
            return error_of(code);
          }
          have = false;
          const std::wstring_view name = entry.cFileName;
          if (name == L"." || name == L"..") continue;
          if (auto exact = from_wide_exact(name)) return ListedName{std::move(*exact), true};
          return ListedName{from_wide(name), false};
        }
      },
      unreadable);
  ::FindClose(found);
  return names;
}

FileResult<void> remove_file(const std::filesystem::path& path) {
  if (!::DeleteFileW(literal_path(path).c_str())) return last_error();
  return {};
}

bool path_exists(const std::filesystem::path& path) { return attributes_of(path).has_value(); }

bool is_dir(const std::filesystem::path& path) {
  auto a = attributes_of(path);
  return a && (*a & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

}  // namespace qmh::platform
