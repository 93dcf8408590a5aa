/*
 * Converts between UTF-8 and UTF-16 with the Win32 code-page calls, each in two passes: one to
 * measure the result, one to fill a buffer of exactly that size. Empty input returns at once,
 * because these calls treat a zero length as an error.
 */
#include "platform/wide_text.h"

#include <climits>

#include "platform/win32.h"

namespace qmh::platform {

std::optional<std::wstring> to_wide(std::string_view text) {
  if (text.empty()) return std::wstring();
  // The Win32 calls take int counts, so longer input cannot be passed.
  if (text.size() > INT_MAX) return std::nullopt;
  const int n = static_cast<int>(text.size());
  int wide_len = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), n, nullptr, 0);
  // With MB_ERR_INVALID_CHARS, invalid UTF-8 makes the measuring call return 0.
  if (wide_len <= 0) return std::nullopt;
  std::wstring wide(static_cast<std::size_t>(wide_len), L'\0');
  if (::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), n, wide.data(),
                            wide_len) != wide_len)
    return std::nullopt;
  return wide;
}

namespace {

// Without WC_ERR_INVALID_CHARS an unpaired surrogate is written as U+FFFD; with it the
// conversion fails.
std::optional<std::string> convert(std::wstring_view wide, DWORD flags) {
  if (wide.empty()) return std::string();
  // One UTF-16 unit yields at most three UTF-8 bytes, so this bound keeps the output length within
  // an int.
  if (wide.size() > INT_MAX / 3) return std::nullopt;
  const int n = static_cast<int>(wide.size());
  int len = ::WideCharToMultiByte(CP_UTF8, flags, wide.data(), n, nullptr, 0, nullptr, nullptr);
  if (len <= 0) return std::nullopt;
  std::string text(static_cast<std::size_t>(len), '\0');
  if (::WideCharToMultiByte(CP_UTF8, flags, wide.data(), n, text.data(), len, nullptr,
                            nullptr) != len)
    return std::nullopt;
  return text;
}

}  // namespace

// A failed conversion yields the empty text.
std::string from_wide(std::wstring_view wide) { return convert(wide, 0).value_or(std::string()); }

std::optional<std::string> from_wide_exact(std::wstring_view wide) {
  return convert(wide, WC_ERR_INVALID_CHARS);
}

}  // namespace qmh::platform
