#include "platform/os_text.h"

#include <cwchar>
#include <memory>

#include "platform/wide_text.h"
#include "text.h"
#include "platform/win32.h"

#include <shellapi.h>

namespace qmh::platform {

std::vector<std::string> program_arguments(int, const char* const*) {
  // argv holds the arguments in the ANSI code page, which cannot hold every character.
  int n = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &n);
  std::vector<std::string> args;
  if (wide == nullptr) return args;
  std::unique_ptr<wchar_t*, decltype(&::LocalFree)> owned(wide, &::LocalFree);
  for (int i = 1; i < n; ++i) args.push_back(from_wide(wide[i]));
  return args;
}

std::optional<std::string> env_text(const char* name) {
  auto wide_name = to_wide(name);
  if (!wide_name) return std::nullopt;
  // The size with the terminating NUL; 0 when unset (an empty value gives 1).
  ::SetLastError(ERROR_SUCCESS);
  DWORD n = ::GetEnvironmentVariableW(wide_name->c_str(), nullptr, 0);
  if (n == 0) return std::nullopt;
  std::wstring value(n, L'\0');
  n = ::GetEnvironmentVariableW(wide_name->c_str(), value.data(), n);
  if (n >= value.size()) return std::nullopt;  // changed meanwhile
  value.resize(n);
  return from_wide_exact(value);
}

std::filesystem::path path_from_text(std::string_view text) {
  // A std::string would be read in the ANSI code page; the UTF-16 form is exact.
  auto wide = to_wide(text);
  if (!wide) wide = to_wide(text::from_utf8_lossy(text));
  return std::filesystem::path(wide.value_or(std::wstring()));
}

std::optional<std::string> path_text(const std::filesystem::path& path) {
  return from_wide_exact(path.native());
}

}  // namespace qmh::platform
