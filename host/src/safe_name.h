// File-safe names: the stem of the file that holds a device's spool or a partner's history.
#pragma once

#include <string>
#include <string_view>

namespace qmh {

// Each character outside ASCII letters, digits, "-", "_" and "." becomes one "_" (one per
// character, however many bytes it takes). May return the empty text.
std::string sanitize_name_chars(std::string_view name);

// Never empty and made of the safe characters only, so it names a file directly inside the
// store directory. safe_name(safe_name(x)) == safe_name(x).
std::string safe_name(std::string_view name);

}  // namespace qmh
