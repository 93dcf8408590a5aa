// The string scanner's primitives, shared by the reader and its tests: finding the next byte
// that ends a plain run inside a JSON string, and measuring a UTF-8 character.
//
// A string stop is a quotation mark, a backslash, a control character (below 0x20) or a
// non-ASCII byte (0x80 and above, the start of a character to check). The bulk searches
// look at 16 bytes (SSE2) or 8 bytes (a 64-bit word) at a time; all of them return the same
// offset as the byte-by-byte one.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "text.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qmh::json::scan {

constexpr std::array<bool, 256> make_string_stops() {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  for (int c = 0x80; c < 0x100; ++c) t[c] = true;
  t['"'] = true;
  t['\\'] = true;
  return t;
}
inline constexpr auto kStringStops = make_string_stops();

// Offset of the first string stop in p[i, n), or n when there is none: one byte at a time.
inline std::size_t find_stop_bytewise(const char* p, std::size_t i, std::size_t n) {
  while (i < n && !kStringStops[static_cast<unsigned char>(p[i])]) ++i;
  return i;
}

// The same, eight bytes at a time in a 64-bit word on little-endian machines.
inline std::size_t find_stop_words(const char* p, std::size_t i, std::size_t n) {
  if constexpr (std::endian::native == std::endian::little) {
    constexpr std::uint64_t kOnes = 0x0101010101010101u;
    constexpr std::uint64_t kHigh = 0x8080808080808080u;
    while (n - i >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p + i, 8);
      // (x - 1) & ~x sets a byte's high bit when the byte is zero (x - 0x20: below 0x20).
      // A borrow can flag bytes above a flagged one, never below, so the lowest flagged byte
      // is exact, and it is the only one used. Non-ASCII bytes flag themselves.
      const std::uint64_t q = w ^ (kOnes * '"');
      const std::uint64_t b = w ^ (kOnes * '\\');
      const std::uint64_t stops =
          ((q - kOnes) & ~q) | ((b - kOnes) & ~b) | ((w - kOnes * 0x20) & ~w) | w;
      const std::uint64_t mask = stops & kHigh;
      if (mask != 0) return i + static_cast<std::size_t>(std::countr_zero(mask) / 8);
      i += 8;
    }
  }
  return find_stop_bytewise(p, i, n);
}

#if defined(__SSE2__)
// The same, sixteen bytes at a time.
inline std::size_t find_stop_sse2(const char* p, std::size_t i, std::size_t n) {
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  while (n - i >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    // A signed compare: bytes below 0x20 and bytes from 0x80 (negative) are both "less".
    const __m128i stops =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                     _mm_cmplt_epi8(v, space));
    const auto mask = static_cast<unsigned>(_mm_movemask_epi8(stops));
    if (mask != 0) return i + static_cast<std::size_t>(std::countr_zero(mask));
    i += 16;
  }
  return find_stop_words(p, i, n);
}
#endif

// Offset of the first string stop in p[i, n), or n: the fastest search the target has.
inline std::size_t find_string_stop(const char* p, std::size_t i, std::size_t n) {
#if defined(__SSE2__)
  return find_stop_sse2(p, i, n);
#else
  return find_stop_words(p, i, n);
#endif
}

// Length of the well-formed UTF-8 character that starts with the non-ASCII byte p[i] (2 to
// 4), or 0 when the bytes there are not one: a byte that starts no character, a wrong
// continuation, an overlong form, a surrogate, a code point above U+10FFFF, or the end of
// the text inside the character.
inline std::size_t utf8_length(const char* p, std::size_t i, std::size_t n) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(p[k]); };
  const text::Utf8Lead lead = text::utf8_lead(b(i));
  if (lead.need == 0 || n - i <= lead.need) return 0;
  if (b(i + 1) < lead.lo || b(i + 1) > lead.hi) return 0;
  for (std::size_t k = 2; k <= lead.need; ++k)
    if ((b(i + k) & 0xC0) != 0x80) return 0;
  return lead.need + 1;
}

}  // namespace qmh::json::scan
