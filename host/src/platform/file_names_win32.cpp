#include "platform/file_names.h"

#include <array>

#include "platform/win32_files.h"

namespace qmh::platform {
namespace {

wchar_t ascii_upper(wchar_t c) { return c >= L'a' && c <= L'z' ? c - L'a' + L'A' : c; }

bool equals_upper(std::wstring_view name, std::wstring_view upper) {
  if (name.size() != upper.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i)
    if (ascii_upper(name[i]) != upper[i]) return false;
  return true;
}

// The full path of a directory, as GetFullPathNameW makes it; empty when it cannot.
std::wstring full_path_of(const std::wstring& dir) {
  std::wstring out(MAX_PATH, L'\0');
  for (int tries = 0; tries < 3; ++tries) {
    DWORD n = ::GetFullPathNameW(dir.c_str(), static_cast<DWORD>(out.size()), out.data(), nullptr);
    if (n == 0) return {};
    if (n < out.size()) {
      out.resize(n);
      return out;
    }
    out.resize(n);  // n counts the terminating NUL here
  }
  return {};
}

}  // namespace

// NTFS, FAT and exFAT compare names with letters folded; the names the host keys by are ASCII.
std::string file_name_key(std::string_view name) {
  std::string key(name);
  for (char& c : key)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return key;
}

bool is_device_name(std::wstring_view file_name) {
  // Windows reads the part before the first dot, without trailing spaces (and a colon).
  std::wstring_view stem = file_name.substr(0, file_name.find(L'.'));
  while (!stem.empty() && (stem.back() == L' ' || stem.back() == L':')) stem.remove_suffix(1);
  static constexpr std::array<std::wstring_view, 6> kNames = {L"CON", L"PRN", L"AUX", L"NUL",
                                                              L"CONIN$", L"CONOUT$"};
  for (auto name : kNames)
    if (equals_upper(stem, name)) return true;
  if (stem.size() != 4) return false;
  if (!equals_upper(stem.substr(0, 3), L"COM") && !equals_upper(stem.substr(0, 3), L"LPT"))
    return false;
  const wchar_t digit = stem[3];
  return (digit >= L'0' && digit <= L'9') || digit == L'\u00B9' || digit == L'\u00B2' ||
         digit == L'\u00B3';
}

std::wstring literal_path(const std::filesystem::path& path) {
  const std::wstring& native = path.native();
  if (native.starts_with(L"\\\\?\\") || native.starts_with(L"\\\\.\\")) return native;
  const std::wstring name = path.filename().native();
  if (!is_device_name(name)) return native;
  // The directory goes through the usual rules (relative parts, "/", ".."), the last
  // component is appended as it is.
  std::filesystem::path dir = path.parent_path();
  std::wstring full = full_path_of(dir.empty() ? std::wstring(L".") : dir.native());
  if (full.empty()) return native;
  std::wstring out;
  if (full.starts_with(L"\\\\?\\")) out = full;
  else if (full.starts_with(L"\\\\")) out = L"\\\\?\\UNC\\" + full.substr(2);  // \\server\share
  else out = L"\\\\?\\" + full;
  if (!out.ends_with(L'\\')) out += L'\\';
  return out + name;
}

}  // namespace qmh::platform
