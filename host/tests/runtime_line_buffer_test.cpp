#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/line_buffer.h"

namespace qmh::runtime {
namespace {

// Feeds `chunks` one by one, taking every line after each, then ends the stream. The lines
// come back as they were cut, "!" marks LineTooLong (after which nothing more is read), and
// "~<n>" a skipped line of n bytes, where it was reported.
std::vector<std::string> cut(std::size_t max_line, const std::vector<std::string>& chunks,
                             OverlongLine rule = OverlongLine::fail) {
  std::vector<std::string> out;
  LineBuffer buf(max_line, rule, [&](std::uint64_t n) { out.push_back("~" + std::to_string(n)); });
  auto drain = [&](bool at_end) {
    for (;;) {
      auto next = buf.next(at_end);
      if (!next) {
        out.push_back("!");
        return false;
      }
      if (!*next) return true;
      out.push_back(**next);
    }
  };
  for (const auto& c : chunks) {
    buf.append(c);
    if (!drain(false)) return out;
  }
  drain(true);
  return out;
}

struct Case {
  const char* name;
  std::size_t max_line;
  std::vector<std::string> chunks;
  std::vector<std::string> lines;
  OverlongLine rule = OverlongLine::fail;
};

class LineCutting : public ::testing::TestWithParam<Case> {};

TEST_P(LineCutting, Cuts) {
  EXPECT_EQ(cut(GetParam().max_line, GetParam().chunks, GetParam().rule), GetParam().lines);
}

const Case kCases[] = {
    {"Empty", 8, {}, {}},
    {"EmptyChunks", 8, {"", ""}, {}},
    {"OneLine", 8, {"abc\n"}, {"abc"}},
    {"LastLineWithoutNewline", 8, {"a\nb"}, {"a", "b"}},
    {"CrLfLosesTheCr", 8, {"a\r\nb\r\n"}, {"a", "b"}},
    {"OnlyOneCrIsRemoved", 8, {"a\r\r\n"}, {"a\r"}},
    {"CrAtTheEndWithoutNewlineStays", 8, {"a\r"}, {"a\r"}},
    {"EmptyLinesAreLines", 8, {"\n\r\n\nx"}, {"", "", "", "x"}},
    {"LineAcrossChunks", 8, {"ab", "c", "d\ne"}, {"abcd", "e"}},
    {"CrLfSplitAcrossChunks", 8, {"ab\r", "\ncd"}, {"ab", "cd"}},
    {"ManyLinesInOneChunk",
     8,
     {"1\n2\n3\n4\n5\n6\n7\n8\n9\n"},
     {"1", "2", "3", "4", "5", "6", "7", "8", "9"}},
    {"BytesPassUnchanged", 8, {std::string("\0\xff\n", 3)}, {std::string("\0\xff", 2)}},
    {"ExactlyTheLimit", 3, {"abc\n", "def"}, {"abc", "def"}},
    {"ExactlyTheLimitBeforeCrLf", 3, {"abc\r", "\n"}, {"abc"}},
    {"OverTheLimit", 3, {"ab\n", "abcd\n", "x\n"}, {"ab", "!"}},
    {"OverTheLimitSeenBeforeTheNewline", 3, {"abcde"}, {"!"}},
    {"LastLineOverTheLimit", 3, {"abcd"}, {"!"}},
    {"LastLineWithCrOverTheLimit", 3, {"abc\r"}, {"!"}},
    // Skipping: the overlong line goes whole, the lines around it stay, and its length (line
    // end not counted) is told once its end is seen.
    {"SkipDropsTheOverlongLine", 3, {"ab\n", "abcd\n", "x\n"}, {"ab", "~4", "x"}, OverlongLine::skip},
    {"SkipAcrossChunks", 3, {"abcde", "fgh", "ij\nk"}, {"~10", "k"}, OverlongLine::skip},
    {"SkipSeenOnlyAtTheNewline", 3, {"abcd\nxy\n"}, {"~4", "xy"}, OverlongLine::skip},
    {"SkipTwoInOneChunk", 3, {"abcd\nefghi\nx\n"}, {"~4", "~5", "x"}, OverlongLine::skip},
    {"SkipThenAnEmptyLine", 3, {"abcdef\n\n"}, {"~6", ""}, OverlongLine::skip},
    {"SkipAnOverlongLastLine", 3, {"a\nabcd"}, {"a", "~4"}, OverlongLine::skip},
    {"SkipAnOverlongLastLineWithCr", 3, {"abc\r"}, {"~4"}, OverlongLine::skip},
    {"SkipALastLineAcrossChunks", 3, {"abcde", "fg"}, {"~7"}, OverlongLine::skip},
    {"SkipACrLfSplitAcrossChunks", 3, {"abcde\r", "\nx"}, {"~5", "x"}, OverlongLine::skip},
    {"SkipKeepsALimitLineBeforeCrLf",
     3,
     {"abc\r", "\n", "abcd\r\n", "ok"},
     {"abc", "~4", "ok"},
     OverlongLine::skip},
};

INSTANTIATE_TEST_SUITE_P(LineBuffer, LineCutting, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A long stream of short lines fed in odd-sized chunks comes back whole.
TEST(LineBuffer, LongStreamInOddChunks) {
  std::string stream;
  std::vector<std::string> want;
  for (int i = 0; i < 5000; ++i) {
    want.push_back(std::to_string(i * 7919));
    stream += want.back() + (i % 3 ? "\n" : "\r\n");
  }
  std::vector<std::string> chunks;
  for (std::size_t at = 0, n = 1; at < stream.size(); at += n, n = n % 97 + 13)
    chunks.push_back(stream.substr(at, n));
  EXPECT_EQ(cut(64, chunks), want);
}

}  // namespace
}  // namespace qmh::runtime
