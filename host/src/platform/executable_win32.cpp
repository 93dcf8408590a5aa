/*
 * Provides the Windows side of executable.h. The executable path comes from GetModuleFileNameW and
 * the write time comes as raw FILETIME ticks. The running-image functions do nothing, because the
 * system itself refuses to delete or replace a running image.
 */
#include "platform/executable.h"

#include <string>

#include "platform/win32.h"

namespace qmh::platform {

std::optional<std::filesystem::path> current_exe_path() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    // When the buffer is too small, GetModuleFileNameW truncates and returns the buffer size. Only
    // a count below it means the full path was read.
    DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return std::nullopt;
    if (n < buf.size()) {
      buf.resize(n);
      return std::filesystem::path(buf);
    }
    // 32768 wide characters is the longest path Windows allows, so growing further is pointless.
    if (buf.size() >= 32768) return std::nullopt;
    buf.resize(buf.size() * 2);
  }
}

std::optional<std::uint64_t> last_write_time(const std::filesystem::path& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return std::nullopt;
  // The high and low halves form one count of 100 ns ticks since 1601.
  return (static_cast<std::uint64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) |
         data.ftLastWriteTime.dwLowDateTime;
}

// The system itself keeps a running image from being deleted or replaced.
RunningImage& RunningImage::operator=(RunningImage&&) noexcept { return *this; }
RunningImage::~RunningImage() = default;
// Always returns an empty mark, which holds no descriptor and releases nothing.
RunningImage mark_running_image(const std::filesystem::path&) { return RunningImage(); }
bool is_running_image(const std::filesystem::path&) { return false; }

}  // namespace qmh::platform
