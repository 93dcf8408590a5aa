/*
 * Implements the text helpers over UTF-8 bytes with three private scanners. decode_at reads one
 * character for trimming, splitting and next_char, and char_start_before steps back to a
 * character's start for trim_end. sequence_at checks one sequence against utf8_lead's ranges for
 * validate_utf8 and from_utf8_lossy.
 */
#include "text.h"


namespace qmh::text {
namespace {

// Decodes the valid UTF-8 character at s[i]; returns its length (1 for a stray byte, so a
// caller on invalid input still moves forward).
std::size_t decode_at(std::string_view s, std::size_t i, char32_t& out) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) { out = c; return 1; }
  // The length comes from the lead's high bits, so a continuation byte (0x80 to 0xBF) gets length
  // 1 and is replaced below.
  std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
  if (len == 1 || i + len > s.size()) { out = 0xFFFD; return 1; }
  // The mask keeps the lead's payload bits (0x1F, 0x0F or 0x07); for C3 A9 this gives (0x03 << 6)
  // | 0x29 = U+00E9.
  char32_t v = c & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) v = (v << 6) | (b(i + k) & 0x3F);
  out = v;
  return len;
}

// Start of the character that ends just before s[end].
std::size_t char_start_before(std::string_view s, std::size_t end) {
  std::size_t i = end - 1;
  std::size_t steps = 0;
  // Walks back over at most three continuation bytes and never past index 0, so stray continuation
  // bytes yield a start whose length trim_end rejects.
  while (i > 0 && steps < 3 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) { --i; ++steps; }
  return i;
}

// Length of the longest prefix of s[i..] that starts a valid sequence (a maximal subpart),
// or the full length when the sequence is valid. Sets `complete` for a valid sequence and
// `truncated` when the input ends inside an otherwise valid start.
std::size_t sequence_at(std::string_view s, std::size_t i, bool& complete, bool& truncated) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  complete = false;
  truncated = false;
  if (c < 0x80) { complete = true; return 1; }
  const Utf8Lead lead = utf8_lead(c);
  if (lead.need == 0) return 1;  // never a lead byte
  for (std::size_t k = 1; k <= lead.need; ++k) {
    // A missing byte marks truncation and returns the bytes seen: for "a\xE2\x82" at index 1, k =
    // 2 reaches the end, giving 2.
    if (i + k >= s.size()) { truncated = true; return k; }
    unsigned char t = b(i + k);
    // Only the first continuation byte has the lead's narrower range; in E2 82 'z', 'z' fails at k
    // = 2, so the subpart is 2 bytes.
    unsigned char l = k == 1 ? lead.lo : 0x80, h = k == 1 ? lead.hi : 0xBF;
    if (t < l || t > h) return k;
  }
  complete = true;
  return lead.need + 1;
}

}  // namespace

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

std::string_view trim_start(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t c;
    std::size_t n = decode_at(s, i, c);
    // A stray byte decodes as U+FFFD, which is not white space, so trimming stops there.
    if (!is_white_space(c)) break;
    i += n;
  }
  return s.substr(i);
}

std::string_view trim_end(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0) {
    std::size_t start = char_start_before(s, end);
    char32_t c;
    // Stops when the bytes before `end` are not exactly one character ending there, so nothing is
    // cut inside a sequence.
    if (decode_at(s, start, c) != end - start || !is_white_space(c)) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

bool is_blank(std::string_view s) { return trim_start(s).empty(); }

std::vector<std::string_view> split_white_space(std::string_view s) {
  std::vector<std::string_view> words;
  std::size_t i = 0, start = 0;
  while (i < s.size()) {
    char32_t c;
    std::size_t n = decode_at(s, i, c);
    if (is_white_space(c)) {
      // Inside a run of white space i equals start, so no empty piece is pushed; start skips the
      // character's whole encoding.
      if (i > start) words.push_back(s.substr(start, i - start));
      start = i + n;
    }
    i += n;
  }
  if (s.size() > start) words.push_back(s.substr(start));
  return words;
}

char32_t next_char(std::string_view s, std::size_t& i) {
  char32_t c;
  i += decode_at(s, i, c);
  return c;
}

std::vector<std::string_view> split_lines(std::string_view s) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t nl = s.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(s.substr(start));
      break;
    }
    std::size_t end = nl;
    // The guard keeps an empty first line from reading before index 0.
    if (end > start && s[end - 1] == '\r') --end;
    lines.push_back(s.substr(start, end - start));
    start = nl + 1;
  }
  return lines;
}

std::string Utf8Error::message() const {
  // An error_len of 0 is how validate_utf8 marks input that ends inside a sequence.
  if (error_len == 0) return "incomplete utf-8 byte sequence from index " + std::to_string(valid_up_to);
  return "invalid utf-8 sequence of " + std::to_string(error_len) + " bytes from index " +
         std::to_string(valid_up_to);
}

std::expected<void, Utf8Error> validate_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) { ++i; continue; }
    bool complete, truncated;
    std::size_t n = sequence_at(bytes, i, complete, truncated);
    // A truncated sequence reports length 0; otherwise n is the maximal subpart's length, 1 for FF
    // or ED A0.
    if (!complete) return std::unexpected(Utf8Error{i, truncated ? 0 : n});
    i += n;
  }
  return {};
}

std::string from_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    bool complete, truncated;
    // n is at least 1, so the loop advances; each invalid subpart becomes the three bytes of
    // U+FFFD, which can exceed the reserved size.
    std::size_t n = sequence_at(bytes, i, complete, truncated);
    if (complete) out.append(bytes.substr(i, n));
    else out.append("\xEF\xBF\xBD");
    i += n;
  }
  return out;
}

}  // namespace qmh::text
