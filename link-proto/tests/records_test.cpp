/*
 * Checks how SpoolEntry and HistoryEntry records are written as one-line JSON objects and read
 * back by deserialize. Absent optional members are left out rather than written as null, and texts
 * are escaped so no raw newline appears. deserialize also accepts a positional array form, skips
 * undeclared members at any depth, and returns an empty result on failure. Most tests compare
 * deserialize(serialize(x)) with x over fixed and random inputs.
 */
#include "records.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>

namespace qmh {
namespace {

// Appends the record through its static serialize and returns the text.
template <class Entry>
std::string written(const Entry& e) {
  std::string out;
  Entry::serialize(e, out);
  return out;
}

TEST(Records, MinimalSpoolEntryIsFortyFiveCharacters) {
  // Both optionals are absent, so only the four required members appear.
  SpoolEntry e{std::nullopt, 0, "?", "msg", "", std::nullopt};
  std::string out = written(e);
  EXPECT_EQ(out, R"({"ts_ms":0,"from":"?","kind":"msg","body":""})");
  EXPECT_EQ(out.size(), 45u);
}

TEST(Records, MembersInDeclarationOrder) {
  HistoryEntry full{"m1", 9, Dir::Out, "me", "hi", R"({"msg-id":"m1"})"};
  EXPECT_EQ(written(full),
            R"({"msg_id":"m1","ts_ms":9,"dir":"out","from":"me","body":"hi","json":"{\"msg-id\":\"m1\"}"})");
  // An absent msg_id drops the member, while an empty one, as in the spool entry below, is still
  // written as "".
  HistoryEntry bare{std::nullopt, 9, Dir::In, "me", "hi", std::nullopt};
  EXPECT_EQ(written(bare), R"({"ts_ms":9,"dir":"in","from":"me","body":"hi"})");
  SpoolEntry spool{"", 1, "f", "k", "b", ""};
  EXPECT_EQ(written(spool), R"({"msg_id":"","ts_ms":1,"from":"f","kind":"k","body":"b","json":""})");
}

TEST(Records, TextsAreEscapedByTheTableAndNonAsciiStaysRaw) {
  // The literal is split before f so that the \x1B escape does not take the following hex letter
  // as part of itself.
  SpoolEntry e{std::nullopt, 1, "f", "k", "a\nb\tc\"d\\e\x1B" "f\xC3\xA9/\x7F\b\f\r\x01", std::nullopt};
  std::string out = written(e);
  EXPECT_EQ(out, "{\"ts_ms\":1,\"from\":\"f\",\"kind\":\"k\",\"body\":"
                 "\"a\\nb\\tc\\\"d\\\\e\\u001bf\xC3\xA9/\x7F\\b\\f\\r\\u0001\"}");
  EXPECT_EQ(out.find('\n'), std::string::npos);
  EXPECT_EQ(SpoolEntry::deserialize(out), e);
}

TEST(Records, LargestTimestampHasTwentyDigits) {
  HistoryEntry e{std::nullopt, UINT64_MAX, Dir::In, "f", "b", std::nullopt};
  std::string out = written(e);
  EXPECT_EQ(out, R"({"ts_ms":18446744073709551615,"dir":"in","from":"f","body":"b"})");
  EXPECT_EQ(HistoryEntry::deserialize(out), e);
}

TEST(Records, DirWritesItsWireName) {
  std::string out;
  Dir::serialize(Dir::In, out);
  Dir::serialize(Dir::Out, out);
  EXPECT_EQ(out, R"("in""out")");
  EXPECT_EQ(Dir{}.wire_name(), "in");
}

// Texts with every byte class the writer treats specially, and absent vs empty optionals.
std::vector<std::string> sample_texts() {
  std::string controls;
  for (int c = 0; c < 0x20; ++c) controls.push_back(static_cast<char>(c));
  return {"", "plain", controls, "\"\\/\x7F", "caf\xC3\xA9 \xE4\xBD\xA0 \xF0\x9F\x98\x80",
          R"({"msg-id":"m","n":[1,2]})", std::string("nul\0inside", 10), "\xEF\xBB\xBF bom"};
}

// Every optional state, absent or holding one of the sample texts, is crossed with every sample
// text. Timestamps cycle through the four stamps by n % 4, and Dir alternates on n after it has
// been incremented. No line may contain null, because absent members are omitted.
TEST(Records, EveryWrittenRecordReadsBackEqual) {
  auto texts = sample_texts();
  std::vector<std::optional<std::string>> optionals = {std::nullopt};
  for (const auto& t : texts) optionals.emplace_back(t);
  const std::uint64_t stamps[] = {0, 1, 1765800000000, UINT64_MAX};
  std::size_t n = 0;
  for (const auto& opt : optionals) {
    for (const auto& t : texts) {
      std::uint64_t ts = stamps[n++ % 4];
      SpoolEntry s{opt, ts, t, t, t, opt};
      std::string line = written(s);
      EXPECT_EQ(SpoolEntry::deserialize(line), s) << line;
      EXPECT_EQ(line.find("null"), std::string::npos) << line;
      EXPECT_EQ(line.find('\n'), std::string::npos) << line;

      HistoryEntry h{opt, ts, n % 2 ? Dir::In : Dir::Out, t, t, opt};
      line = written(h);
      EXPECT_EQ(HistoryEntry::deserialize(line), h) << line;
      EXPECT_EQ(line.find("null"), std::string::npos) << line;
    }
  }
}

TEST(Records, RandomTextsReadBackEqual) {
  std::mt19937 rng(7);
  const char32_t pool[] = {0, 0x1F, '"', '\\', '/', 'a', 0x7F, 0xE9, 0x4F60, 0xFFFD, 0x1F600, 0x10FFFF};
  auto random_text = [&] {
    std::string s;
    for (int i = rng() % 12; i > 0; --i) {
      char32_t c = pool[rng() % std::size(pool)];
      if (c < 0x80) s.push_back(static_cast<char>(c));
      else if (c < 0x800) { s.push_back(char(0xC0 | (c >> 6))); s.push_back(char(0x80 | (c & 0x3F))); }
      else if (c < 0x10000) {
        s.push_back(char(0xE0 | (c >> 12)));
        s.push_back(char(0x80 | ((c >> 6) & 0x3F)));
        s.push_back(char(0x80 | (c & 0x3F)));
      } else {
        s.push_back(char(0xF0 | (c >> 18)));
        s.push_back(char(0x80 | ((c >> 12) & 0x3F)));
        s.push_back(char(0x80 | ((c >> 6) & 0x3F)));
        s.push_back(char(0x80 | (c & 0x3F)));
      }
    }
    return s;
  };
  for (int i = 0; i < 500; ++i) {
    std::optional<std::string> id, json;
    if (rng() % 2) id = random_text();
    if (rng() % 2) json = random_text();
    // Two 32-bit draws fill the high and low halves, so timestamps cover the whole 64-bit range.
    std::uint64_t ts = (std::uint64_t(rng()) << 32) | rng();
    SpoolEntry s{id, ts, random_text(), random_text(), random_text(), json};
    EXPECT_EQ(SpoolEntry::deserialize(written(s)), s);
    HistoryEntry h{id, ts, rng() % 2 ? Dir::In : Dir::Out, random_text(), random_text(), json};
    EXPECT_EQ(HistoryEntry::deserialize(written(h)), h);
  }
}

// An undeclared member x nested 200000 levels deep is skipped without error, and the declared
// members after it are still read.
TEST(Records, UndeclaredMembersAreSkippedAtAnyDepth) {
  const std::size_t depth = 200000;
  std::string nested;
  for (std::size_t i = 0; i < depth; ++i) nested += i % 2 ? R"({"k":)" : "[";
  nested += "null";
  for (std::size_t i = depth; i-- > 0;) nested += i % 2 ? "}" : "]";
  std::string line = R"({"ts_ms":1,"x":)" + nested + R"(,"from":"f","kind":"k","body":"b"})";
  auto e = SpoolEntry::deserialize(line);
  ASSERT_TRUE(e);
  EXPECT_EQ(*e, (SpoolEntry{std::nullopt, 1, "f", "k", "b", std::nullopt}));

  // Unbalanced or mismatched nesting fails, however deep.
  std::string open = R"({"ts_ms":1,"from":"f","kind":"k","body":"b","x":)" + std::string(depth, '[');
  EXPECT_FALSE(SpoolEntry::deserialize(open));
  // depth - 1 closers leave one array open, so the first } mismatches.
  EXPECT_FALSE(SpoolEntry::deserialize(open + std::string(depth - 1, ']') + "}}"));
  // In [{]} the ] arrives while the object is still open.
  EXPECT_FALSE(HistoryEntry::deserialize(R"({"ts_ms":1,"dir":"in","from":"f","body":"b","x":[{]}})"));
}

// A deep array where a whole record, a dir value or the value inside the dir object is expected
// makes deserialize fail.
TEST(Records, DeclaredMembersDoNotNest) {
  std::string deep = std::string(100000, '[');
  EXPECT_FALSE(SpoolEntry::deserialize(deep));
  EXPECT_FALSE(HistoryEntry::deserialize(R"({"ts_ms":1,"dir":)" + deep));
  EXPECT_FALSE(HistoryEntry::deserialize(R"({"ts_ms":1,"dir":{"in":)" + deep));
}

TEST(Records, ArrayFormReadsTheFieldsByPosition) {
  // In array form the fields go by position in declaration order.
  EXPECT_EQ(SpoolEntry::deserialize(R"(["m",3,"f","k","b","j"])"),
            (SpoolEntry{"m", 3, "f", "k", "b", "j"}));
  // null stands for an absent optional and {"out":null} is accepted as a Dir. Five elements
  // suffice because the trailing json may be left off, while four or seven elements are refused.
  EXPECT_EQ(HistoryEntry::deserialize(R"([null,3,{"out":null},"f","b"])"),
            (HistoryEntry{std::nullopt, 3, Dir::Out, "f", "b", std::nullopt}));
  EXPECT_FALSE(HistoryEntry::deserialize(R"(["m",3,"in","f"])"));
  EXPECT_FALSE(HistoryEntry::deserialize(R"(["m",3,"in","f","b",null,null])"));
}

// Undeclared members are skipped, so each refusal comes from a missing required member: the spool
// line has no dir and the history line has no kind.
TEST(Records, EachReaderRefusesTheOtherRecord) {
  std::string spool = written(SpoolEntry{"m", 1, "f", "msg", "b", std::nullopt});
  std::string history = written(HistoryEntry{"m", 1, Dir::In, "f", "b", std::nullopt});
  EXPECT_FALSE(HistoryEntry::deserialize(spool));
  EXPECT_FALSE(SpoolEntry::deserialize(history));
}

}  // namespace
}  // namespace qmh
