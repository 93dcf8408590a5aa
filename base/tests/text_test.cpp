/*
 * Checks the text helpers on hand-picked UTF-8 inputs: which characters trimming and splitting
 * take as white space, line cutting around "\r\n", character decoding, and where validation and
 * lossy decoding put their errors.
 */
#include "text.h"

#include <gtest/gtest.h>

using namespace qmh::text;

TEST(Text, TrimUsesUnicodeWhiteSpace) {
  // The no-break space and the ideographic space are trimmed along with ASCII white space.
  EXPECT_EQ(trim(" \t\r\n x y \xC2\xA0\xE3\x80\x80"), "x y");
  EXPECT_EQ(trim("\xC2\x85" "a" "\xE2\x80\xA8"), "a");
  EXPECT_EQ(trim("\xEF\xBB\xBF" "a "), "\xEF\xBB\xBF" "a");  // BOM is not white space
  EXPECT_TRUE(is_blank(" \xE2\x80\x80\t"));
  EXPECT_FALSE(is_blank(" \xEF\xBB\xBF"));
  EXPECT_TRUE(is_blank(""));
}

TEST(Text, SplitLines) {
  struct Case { std::string_view in; std::vector<std::string_view> out; };
  // A "\r" not followed by "\n" stays in its line, and text after the last "\n" is a line only
  // when not empty.
  const Case cases[] = {
      {"", {}},
      {"\n", {""}},
      {"a\r\nb\n", {"a", "b"}},
      {"a\rb", {"a\rb"}},
      {"a\n\nb", {"a", "", "b"}},
      {"\r\n\r", {"", "\r"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_lines(c.in), c.out) << c.in;
}

TEST(Text, SplitWhiteSpace) {
  struct Case { std::string_view in; std::vector<std::string_view> out; };
  // Only White_Space separates words, so the BOM stays attached to "a" while ideographic and
  // no-break spaces split.
  const Case cases[] = {
      {"", {}},
      {" \t ", {}},
      {"a", {"a"}},
      {"  BOUND: gateway\xE3\x80\x80token=x\xC2\xA0 ", {"BOUND:", "gateway", "token=x"}},
      {"\xEF\xBB\xBF" "a b", {"\xEF\xBB\xBF" "a", "b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_white_space(c.in), c.out) << c.in;
}

TEST(Text, NextChar) {
  std::string_view s = "a\xC3\xA9\xF0\x9F\x98\x80";
  std::size_t i = 0;
  EXPECT_EQ(next_char(s, i), U'a');
  EXPECT_EQ(next_char(s, i), U'\u00E9');
  EXPECT_EQ(next_char(s, i), U'\U0001F600');
  EXPECT_EQ(i, s.size());
}

TEST(Text, Utf8Validation) {
  struct Case { std::string_view in; std::string_view error; };
  // An empty error means valid. A lead whose next byte falls outside its range (surrogate,
  // overlong or above U+10FFFF) fails after one byte. A truncated ending is incomplete, while the
  // same bytes followed by 'z' are a two-byte invalid sequence.
  const Case cases[] = {
      {"plain \xC3\xA9 \xF0\x9F\x98\x80", ""},
      {"ab\xFF", "invalid utf-8 sequence of 1 bytes from index 2"},
      {"a\xE2\x82", "incomplete utf-8 byte sequence from index 1"},
      {"a\xE2\x82z", "invalid utf-8 sequence of 2 bytes from index 1"},
      {"\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xC0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xF4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
  };
  for (const auto& c : cases) {
    auto r = validate_utf8(c.in);
    EXPECT_EQ(r ? std::string() : r.error().message(), c.error);
  }
}

TEST(Text, LossyDecodingByMaximalSubparts) {
  // The three bytes of a cut-off four-byte start form one maximal subpart, so they become one
  // U+FFFD.
  EXPECT_EQ(from_utf8_lossy("a\xF0\x9F\x98z"), "a\xEF\xBF\xBDz");
  // C0 starts no sequence, so each of the two bytes gets its own U+FFFD.
  EXPECT_EQ(from_utf8_lossy("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(from_utf8_lossy("\xE2\x82"), "\xEF\xBF\xBD");
  EXPECT_EQ(from_utf8_lossy("ok\xC3\xA9"), "ok\xC3\xA9");
}
