/*
 * Reports the process's working directory as UTF-8 and replaces an executable with a flushed copy
 * of itself, keeping the former file at a second path. swap_in_copy takes four steps in order:
 * copy to a temporary path, flush that copy, move the executable aside to `prev`, then move the
 * copy into its place. Any failing step deletes the temporary file and returns the step's name
 * with the system message.
 */
#include "platform/update_os.h"

#include "platform/files.h"
#include "platform/wide_text.h"
#include "platform/win32.h"

namespace qmh::platform {
namespace {

// Joins the step name and the system message for a Win32 error code, as in "flush temporary copy:
// <message>".
std::unexpected<std::string> failed(const char* step, DWORD code) {
  return std::unexpected(std::string(step) + ": " + os_error(static_cast<int>(code)).text);
}

// Writes the file's data and metadata through to the disk.
bool flush_file(const std::filesystem::path& path) {
  // Share mode 0 makes the open fail while any other handle to the file is open, and that shows up
  // as a flush failure.
  HANDLE h = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  const bool ok = ::FlushFileBuffers(h) != 0;
  ::CloseHandle(h);
  return ok;
}

}  // namespace

std::string current_dir_text() {
  // With a zero-size buffer the call returns the length needed, counting the terminating null; the
  // second call fills the buffer.
  DWORD n = ::GetCurrentDirectoryW(0, nullptr);
  if (n == 0) return {};
  std::wstring dir(n, L'\0');
  n = ::GetCurrentDirectoryW(n, dir.data());
  // On success the second call returns the length without the null. A result at or above the
  // buffer size means the directory grew between the two calls, and the empty text is returned.
  if (n == 0 || n >= dir.size()) return {};
  return from_wide(std::wstring_view(dir.data(), n));
}

std::expected<void, std::string> swap_in_copy(const std::filesystem::path& exe,
                                              const std::filesystem::path& prev) {
  const std::filesystem::path tmp = temp_path_for(exe);
  auto give_up = [&](const char* step) {
    // The code is read before DeleteFileW, which would overwrite it.
    const DWORD code = ::GetLastError();
    ::DeleteFileW(tmp.c_str());
    return failed(step, code);
  };
  if (!::CopyFileExW(exe.c_str(), tmp.c_str(), nullptr, nullptr, nullptr, 0))
    return give_up("write temporary copy");
  if (!flush_file(tmp)) return give_up("flush temporary copy");
  constexpr DWORD kMove = MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH;
  if (!::MoveFileExW(exe.c_str(), prev.c_str(), kMove)) return give_up("move executable aside");
  // The executable has already moved to `prev`, so it is moved back. That rollback carries no
  // MOVEFILE_REPLACE_EXISTING because the path is empty again. The move's own error code is
  // restored so that give_up reports it and not the rollback's.
  if (!::MoveFileExW(tmp.c_str(), exe.c_str(), kMove)) {
    const DWORD code = ::GetLastError();
    ::MoveFileExW(prev.c_str(), exe.c_str(), MOVEFILE_WRITE_THROUGH);
    ::SetLastError(code);
    return give_up("move copy into place");
  }
  return {};
}

}  // namespace qmh::platform
