#include "safe_name.h"

#include "text.h"

namespace qmh {
namespace {

bool is_safe_char(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.';
}

// One "_" per character other than a safe one; `s` is valid UTF-8, so every non-ASCII
// character is one lead byte followed by continuation bytes.
std::string map_chars(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if ((c & 0xC0) == 0x80) continue;
    out.push_back(is_safe_char(c) ? static_cast<char>(c) : '_');
  }
  return out;
}

}  // namespace

std::string sanitize_name_chars(std::string_view name) {
  // A name that is not UTF-8 is read as its lossy decoding: one "_" per invalid sequence.
  if (!text::is_utf8(name)) return map_chars(text::from_utf8_lossy(name));
  return map_chars(name);
}

std::string safe_name(std::string_view name) {
  std::string out = sanitize_name_chars(name);
  if (out.empty()) out.push_back('_');
  return out;
}

}  // namespace qmh
