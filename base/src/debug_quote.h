// A text shown in double quotes with its invisible and ambiguous characters escaped, for
// texts a person reads (the `send` command's outcome, the request decoder's descriptions of
// string values).
#pragma once

#include <string>
#include <string_view>

namespace qmh {

// True for a character written as \u{...}: one that is not printable (controls, format
// characters, separators other than the space, private use, unassigned) or that extends a
// grapheme (a combining mark).
bool is_debug_escaped(char32_t c);

// `s` (valid UTF-8) in double quotes: NUL as \0, tab \t, carriage return \r, line feed \n,
// backslash \\, double quote \"; is_debug_escaped characters as \u{hex}, lowercase hex
// without leading zeros; everything else, the single quote included, unchanged.
std::string debug_quote(std::string_view s);

}  // namespace qmh
