// UTF-8 text to and from the UTF-16 strings that the Win32 calls take (Windows only).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qmh::platform {

// None when `text` is not valid UTF-8: an argument or name is never passed on altered.
std::optional<std::wstring> to_wide(std::string_view text);

// A system text (a message, a file name, a directory) as UTF-8; an unpaired surrogate
// becomes U+FFFD.
std::string from_wide(std::wstring_view wide);

// A system text as UTF-8, none when it holds an unpaired surrogate (is not valid Unicode).
std::optional<std::string> from_wide_exact(std::wstring_view wide);

}  // namespace qmh::platform
