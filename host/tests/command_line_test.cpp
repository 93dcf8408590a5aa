#include "platform/command_line.h"

#include <gtest/gtest.h>

#include "windows_args.h"

namespace qmh::platform {
namespace {

using qmh::testing::split_windows_args;

TEST(WindowsCommandLine, QuotesOnlyWhatNeedsIt) {
  struct Case {
    std::string arg;
    std::string written;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"a\\b\\", "a\\b\\"},            // backslashes not before a quote stay single
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"tab\there", "\"tab\there\""},
      {"line\nfeed", "\"line\nfeed\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"a\"b", "\"a\\\"b\""},
      {"a\\\"b", "\"a\\\\\\\"b\""},     // a backslash before a quote doubles, the quote escaped
      {"dir with space\\", "\"dir with space\\\\\""},  // before the closing quote too
      {"{\"msg-id\":\"x\"}", "\"{\\\"msg-id\\\":\\\"x\\\"}\""},
      {"&|<>^%!", "&|<>^%!"},          // no meaning to the splitter
  };
  for (const auto& c : cases) {
    std::string line;
    append_quoted_argument(line, c.arg);
    EXPECT_EQ(line, c.written) << c.arg;
  }
  std::string forced = "x ";
  append_quoted_argument(forced, "plain", /*always_quote=*/true);
  EXPECT_EQ(forced, "x \"plain\"");
}

TEST(WindowsCommandLine, EveryVectorReadsBackUnchanged) {
  const std::vector<std::vector<std::string>> vectors = {
      {"qel", "api", "--adapter", "mobile", "send", "bob", "--from", "alice"},
      {"C:\\Program Files\\qel\\qel.exe", "endpoint", "digest", "E1", "--json"},
      {"C:\\dir with space\\", "x"},  // a program name takes its backslashes as they are
      {"qel", "", "", "a b", ""},
      {"qel", "\\", "\\\\", "\\\"", "\"\\", "\"\"", "a\\\\\"b c\\"},
      {"qel", "{\"msg-id\":\"m1\",\"text\":\"say \\\"hi\\\" \\\\o/\"}"},
      {"qel", "\t", " ", "\n", "\v", "end\\"},
      {"qel", "caf\u00e9", "\u65e5\u672c", "\xF0\x9F\x98\x80"},
  };
  for (const auto& argv : vectors) {
    auto line = windows_command_line(argv);
    ASSERT_TRUE(line) << argv[0];
    EXPECT_EQ(split_windows_args(*line, /*program_rule=*/true), argv) << *line;
  }
  auto line = windows_command_line({"C:\\Program Files\\qel.exe", "a"});
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, "\"C:\\Program Files\\qel.exe\" a");
}

TEST(WindowsCommandLine, RefusesWhatCannotBeCarried) {
  const std::vector<std::vector<std::string>> vectors = {
      {},
      {""},
      {"q\"el", "x"},                           // a program name has no escape for a quote
      {"qel", std::string("a\0b", 3)},
      {std::string("qel\0", 4)},
  };
  for (const auto& argv : vectors) EXPECT_FALSE(windows_command_line(argv));
}

}  // namespace
}  // namespace qmh::platform
