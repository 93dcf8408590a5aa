// Text rules shared by every reader of outside text: Unicode White_Space trimming, splitting
// into lines, UTF-8 validation and lossy decoding.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace qmh::text {

// True for the code points with the Unicode White_Space property (U+FEFF is not one).
bool is_white_space(char32_t c);

// Removes White_Space characters from both ends. The input must be valid UTF-8.
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);

// Empty after trimming.
bool is_blank(std::string_view s);

// The pieces between runs of White_Space characters, empty pieces left out. The input must
// be valid UTF-8. The views point into `s`.
std::vector<std::string_view> split_white_space(std::string_view s);

// Decodes the character at s[i] and moves i past it. The input must be valid UTF-8.
char32_t next_char(std::string_view s, std::size_t& i);

// Cuts at each "\n", dropping a "\r" just before it; the text after the last "\n" is a line
// when not empty; an empty text has no lines. The views point into `s`.
std::vector<std::string_view> split_lines(std::string_view s);

// Where and how a byte sequence stops being UTF-8.
struct Utf8Error {
  std::size_t valid_up_to = 0;   // index of the first byte of the bad sequence
  std::size_t error_len = 0;     // bytes of the bad sequence, 0 when the input ends inside it
  // "invalid utf-8 sequence of {error_len} bytes from index {valid_up_to}" or
  // "incomplete utf-8 byte sequence from index {valid_up_to}".
  std::string message() const;
};

// What a UTF-8 lead byte asks of the bytes after it: `need` continuation bytes (0 when the
// byte starts no multi-byte character), the first of them in [lo, hi] and any others in
// [0x80, 0xBF]. The ranges rule out overlong forms, surrogates and code points above U+10FFFF.
struct Utf8Lead {
  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
};
constexpr Utf8Lead utf8_lead(unsigned char c) {
  if (c >= 0xC2 && c <= 0xDF) return {1};
  if (c == 0xE0) return {2, 0xA0};
  if (c >= 0xE1 && c <= 0xEC) return {2};
  if (c == 0xED) return {2, 0x80, 0x9F};
  if (c >= 0xEE && c <= 0xEF) return {2};
  if (c == 0xF0) return {3, 0x90};
  if (c >= 0xF1 && c <= 0xF3) return {3};
  if (c == 0xF4) return {3, 0x80, 0x8F};
  return {};
}

std::expected<void, Utf8Error> validate_utf8(std::string_view bytes);
inline bool is_utf8(std::string_view bytes) { return validate_utf8(bytes).has_value(); }

// Decodes as UTF-8, putting one U+FFFD in place of each maximal invalid subpart.
std::string from_utf8_lossy(std::string_view bytes);

}  // namespace qmh::text
