#include "platform/update_os.h"

#include "platform/wide_text.h"
#include "platform/win32.h"

namespace qmh::platform {

std::string current_dir_text() {
  DWORD n = ::GetCurrentDirectoryW(0, nullptr);
  if (n == 0) return {};
  std::wstring dir(n, L'\0');
  n = ::GetCurrentDirectoryW(n, dir.data());
  if (n == 0 || n >= dir.size()) return {};
  return from_wide(std::wstring_view(dir.data(), n));
}

}  // namespace qmh::platform
