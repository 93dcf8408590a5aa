#include "json_scan.h"

#include <gtest/gtest.h>

#include <string>

#include "json.h"
#include "text.h"

namespace qmh::json {
namespace {

using namespace std::string_literals;

// Every bulk search agrees with the byte-by-byte one, for each byte value at each offset of
// a buffer longer than two blocks, from several starting points.
TEST(JsonScan, BulkSearchesFindTheFirstStop) {
  for (int v = 0; v < 256; ++v) {
    for (std::size_t at = 0; at < 40; ++at) {
      std::string buf(40, 'a');
      buf[at] = static_cast<char>(v);
      if (at + 7 < buf.size()) buf[at + 7] = '"';  // a later stop must not be the one found
      for (std::size_t from = 0; from < 4; ++from) {
        const std::size_t want = scan::find_stop_bytewise(buf.data(), from, buf.size());
        EXPECT_EQ(scan::find_stop_words(buf.data(), from, buf.size()), want) << v << " " << at;
#if defined(__SSE2__)
        EXPECT_EQ(scan::find_stop_sse2(buf.data(), from, buf.size()), want) << v << " " << at;
#endif
        EXPECT_EQ(scan::find_string_stop(buf.data(), from, buf.size()), want);
      }
    }
  }
}

// utf8_length accepts exactly the characters text::validate_utf8 accepts, and no character
// that the end of the text cuts short.
TEST(JsonScan, Utf8LengthAgreesWithTheValidator) {
  const unsigned char tails[] = {0x41, 0x80, 0xBF, 0xC0};  // the third and fourth bytes
  for (int lead = 0x80; lead < 0x100; ++lead) {
    for (int second = 0; second < 0x100; ++second) {
      for (unsigned char third : tails) {
        for (unsigned char fourth : tails) {
          const std::string buf{static_cast<char>(lead), static_cast<char>(second),
                                static_cast<char>(third), static_cast<char>(fourth)};
          for (std::size_t n = 1; n <= 4; ++n) {
            std::size_t want = 0;
            for (std::size_t len = 2; len <= n && want == 0; ++len)
              if (text::is_utf8(std::string_view(buf).substr(0, len))) want = len;
            ASSERT_EQ(scan::utf8_length(buf.data(), 0, n), want)
                << lead << " " << second << " " << int(third) << " " << int(fourth) << " " << n;
          }
        }
      }
    }
  }
}

// The reader's strings, with each kind of stop at every offset of a long plain run: the
// decoded text and the error positions do not depend on where block boundaries fall.
TEST(JsonScan, StringsReadAlikeWhereverTheStopFalls) {
  struct Insert {
    std::string raw;      // put into the string's text
    std::string decoded;  // what it reads as, when it is accepted
    const char* error;    // else the error message
    int column_past;      // the error column: past the insert (0) or past the string (1)
  };
  const Insert inserts[] = {
      {"\xc3\xa9", "\xc3\xa9", nullptr, 0},
      {"\xe2\x82\xac", "\xe2\x82\xac", nullptr, 0},
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80", nullptr, 0},
      {"\\n", "\n", nullptr, 0},
      {"\\u00e9", "\xc3\xa9", nullptr, 0},
      {"\\\"", "\"", nullptr, 0},
      {"\x7f", "\x7f", nullptr, 0},
      {"\x01", "", "control character (\\u0000-\\u001F) found while parsing a string", 0},
      {"\x1f", "", "control character (\\u0000-\\u001F) found while parsing a string", 0},
      {"\xff", "", "invalid unicode code point", 1},
      {"\xc3", "", "invalid unicode code point", 1},
      {"\xe2\x82", "", "invalid unicode code point", 1},
      {"\xed\xa0\x80", "", "invalid unicode code point", 1},
      {"\xc0\xaf", "", "invalid unicode code point", 1},
      {"\xf4\x90\x80\x80", "", "invalid unicode code point", 1},
      {"\\q", "", "invalid escape", 0},
  };
  for (const auto& ins : inserts) {
    for (std::size_t at = 0; at < 40; ++at) {
      const std::string before(at, 'a'), after(40 - at, 'b');
      const std::string text = "\"" + before + ins.raw + after + "\"";
      auto v = parse(text);
      if (!ins.error) {
        ASSERT_TRUE(v.has_value()) << ins.raw << " at " << at << ": " << v.error().text();
        EXPECT_EQ(*v->as_string(), before + ins.decoded + after);
        continue;
      }
      ASSERT_FALSE(v.has_value()) << ins.raw << " at " << at;
      const std::size_t column = ins.column_past ? text.size() : 1 + at + ins.raw.size();
      EXPECT_EQ(v.error().text(),
                std::string(ins.error) + " at line 1 column " + std::to_string(column))
          << ins.raw << " at " << at;
    }
  }
  // A bad character before a syntax error in the same string: the syntax error wins.
  auto v = parse("\"" + std::string(20, 'a') + "\xff" + std::string(20, 'b') + "\x01\"");
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().text(),
            "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 43");
  // A text that ends inside a long string or inside a character.
  for (std::string cut : {"\"" + std::string(37, 'a'), "\"" + std::string(37, 'a') + "\xe2\x82"}) {
    auto e = parse(cut);
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error().text(),
              "EOF while parsing a string at line 1 column " + std::to_string(cut.size()));
  }
}

}  // namespace
}  // namespace qmh::json
