#include "platform/wide_text.h"

#include <climits>

#include "platform/win32.h"

namespace qmh::platform {

std::optional<std::wstring> to_wide(std::string_view text) {
  if (text.empty()) return std::wstring();
  if (text.size() > INT_MAX) return std::nullopt;
  const int n = static_cast<int>(text.size());
  int wide_len = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), n, nullptr, 0);
  if (wide_len <= 0) return std::nullopt;
  std::wstring wide(static_cast<std::size_t>(wide_len), L'\0');
  if (::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), n, wide.data(),
                            wide_len) != wide_len)
    return std::nullopt;
  return wide;
}

std::string from_wide(std::wstring_view wide) {
  if (wide.empty() || wide.size() > INT_MAX / 3) return {};
  const int n = static_cast<int>(wide.size());
  // Without WC_ERR_INVALID_CHARS an unpaired surrogate is written as U+FFFD.
  int len = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), n, nullptr, 0, nullptr, nullptr);
  if (len <= 0) return {};
  std::string text(static_cast<std::size_t>(len), '\0');
  len = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), n, text.data(), len, nullptr, nullptr);
  text.resize(len > 0 ? static_cast<std::size_t>(len) : 0);
  return text;
}

}  // namespace qmh::platform
