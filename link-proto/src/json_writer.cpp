/*
 * Writes compact JSON into a caller's string. write_string and write_u64 append single values, and
 * each Writer method calls them after separate(), which adds a comma only when need_comma_ says a
 * complete value or member came before. Opening a container or writing a key clears need_comma_,
 * and closing a container or writing a value sets it. So siblings get commas, while first children
 * and member values do not.
 */
#include <array>
#include <charconv>

#include "json_writer.h"

namespace qmh::json {
namespace {

// 0: unchanged; 'u': \u00XX; any other: backslash and that letter.
constexpr std::array<char, 256> make_escapes() {
  std::array<char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 'u';
  t['"'] = '"';
  t['\\'] = '\\';
  t['\b'] = 'b';
  t['\t'] = 't';
  t['\n'] = 'n';
  t['\f'] = 'f';
  t['\r'] = 'r';
  return t;
}
constexpr auto kEscapes = make_escapes();

}  // namespace

void write_string(std::string& out, std::string_view s) {
  out.push_back('"');
  // Runs of bytes that need no escape are copied with one append each: for "a\nb" the loop appends
  // "a", then \n, and the final append copies "b".
  std::size_t run = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0; i < s.size(); ++i) {
    char e = kEscapes[static_cast<unsigned char>(s[i])];
    if (e == 0) continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    if (e == 'u') {
      static constexpr char hex[] = "0123456789abcdef";
      unsigned char c = static_cast<unsigned char>(s[i]);
      const char esc[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
      out.append(esc, 6);
    } else {
      const char esc[2] = {'\\', e};
      out.append(esc, 2);
    }
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

void write_u64(std::string& out, std::uint64_t v) {
  // The largest uint64 value has 20 decimal digits, so the conversion always fits the buffer.
  char buf[20];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void Writer::separate() {
  if (need_comma_) out_.push_back(',');
}

Writer& Writer::begin_object() {
  separate();
  out_.push_back('{');
  need_comma_ = false;
  return *this;
}

Writer& Writer::end_object() {
  out_.push_back('}');
  need_comma_ = true;
  return *this;
}

Writer& Writer::begin_array() {
  separate();
  out_.push_back('[');
  need_comma_ = false;
  return *this;
}

Writer& Writer::end_array() {
  out_.push_back(']');
  need_comma_ = true;
  return *this;
}

Writer& Writer::key(std::string_view name) {
  separate();
  write_string(out_, name);
  out_.push_back(':');
  need_comma_ = false;
  return *this;
}

Writer& Writer::string(std::string_view s) {
  separate();
  write_string(out_, s);
  need_comma_ = true;
  return *this;
}

Writer& Writer::u64(std::uint64_t v) {
  separate();
  write_u64(out_, v);
  need_comma_ = true;
  return *this;
}

Writer& Writer::boolean(bool b) {
  separate();
  out_.append(b ? "true" : "false");
  need_comma_ = true;
  return *this;
}

std::string& Writer::raw() {
  separate();
  need_comma_ = true;
  return out_;
}

}  // namespace qmh::json
