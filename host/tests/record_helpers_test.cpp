/*
 * Checks safe_name, which maps any name to a string of file-name-safe characters, and
 * ms_since_epoch and now_ms, which give whole milliseconds since the Unix epoch, never below zero.
 * It also checks msg_id_of, which takes a top-level string "msg-id" member out of a JSON document.
 * Each test compares exact results for fixed inputs. Every safe_name result is passed through
 * safe_name again to show it maps to itself.
 */
#include "record_helpers.h"

#include <gtest/gtest.h>

namespace qmh {
namespace {

TEST(SafeName, MapsEachUnsafeCharacterToOneLowLine) {
  struct Case { std::string_view name; std::string_view safe; };
  // safe_name gives a single underscore for an empty name. ASCII letters, digits, dot, hyphen and
  // underscore pass through, including "." and "..". Every other character, and every invalid byte
  // sequence, becomes exactly one underscore.
  const Case cases[] = {
      {"", "_"},
      {"_", "_"},
      {"Alice Smith", "Alice_Smith"},
      {"Zo\xC3\xAB", "Zo_"},
      {"\xE4\xBD\xA0\xE5\xA5\xBD", "__"},
      {"\xF0\x9F\x98\x80!", "__"},
      {"my.device-01", "my.device-01"},
      {"a b", "a_b"},
      {"a/b", "a_b"},
      {"a_b", "a_b"},
      {"C:\\x/y", "C__x_y"},
      {"tab\there\nnul\x01", "tab_here_nul_"},
      {".", "."},
      {"..", ".."},
      {"\xEF\xBC\xA1\xD9\xA3", "__"},       // fullwidth A, Arabic-Indic three
      {"a\xFF\x80z", "a__z"},               // not UTF-8: one "_" per invalid sequence
      {"\x80", "_"},
  };
  for (const auto& c : cases) {
    std::string safe = safe_name(c.name);
    EXPECT_EQ(safe, c.safe) << c.name;
    // A second pass must change nothing, so a result can be used again as a name.
    EXPECT_EQ(safe_name(safe), safe);
  }
  // sanitize_name_chars does the per-character mapping without the empty-name rule, so an empty
  // input stays empty.
  EXPECT_EQ(sanitize_name_chars(""), "");
  EXPECT_EQ(sanitize_name_chars("a b"), "a_b");
}

TEST(NowMs, TruncatesToTheMillisecond) {
  using namespace std::chrono;
  using ticks = duration<std::int64_t, std::ratio<1, 10'000'000>>;  // FILETIME resolution
  const system_clock::time_point epoch{};
  EXPECT_EQ(ms_since_epoch(epoch), 0u);
  // 19,999,999 ticks of 100 ns are 1999.9999 ms, and the result truncates to 1999 rather than
  // rounding to 2000.
  EXPECT_EQ(ms_since_epoch(epoch + duration_cast<system_clock::duration>(ticks(19'999'999))), 1999u);
  // Times before the epoch give 0 instead of wrapping around the unsigned result.
  EXPECT_EQ(ms_since_epoch(epoch - seconds(1)), 0u);
  EXPECT_EQ(ms_since_epoch(epoch - hours(24 * 365)), 0u);
  EXPECT_EQ(ms_since_epoch(epoch + milliseconds(1765800000123)), 1765800000123u);

  std::uint64_t before = ms_since_epoch(system_clock::now());
  // now_ms is read after the system_clock sample, so it can only be equal or later. The lower
  // bound rules out a result stuck near the epoch.
  std::uint64_t now = now_ms();
  EXPECT_GE(now, before);
  EXPECT_GT(now, 1'600'000'000'000u);
}

TEST(MsgIdOf, TopLevelStringMemberOnly) {
  EXPECT_EQ(msg_id_of(R"({"msg-id":"m1"})"), "m1");
  // An empty string is still a present id. Only a string value counts: a number, an array root, a
  // nested object or a differently spelled key gives nullopt.
  EXPECT_EQ(msg_id_of(R"({"msg-id":""})"), "");
  EXPECT_EQ(msg_id_of(R"({"msg-id":7})"), std::nullopt);
  EXPECT_EQ(msg_id_of(R"([{"msg-id":"m1"}])"), std::nullopt);
  EXPECT_EQ(msg_id_of(R"({"a":{"msg-id":"m1"}})"), std::nullopt);
  EXPECT_EQ(msg_id_of(R"({"msg_id":"m1"})"), std::nullopt);
  // Whitespace after the document is accepted, but any other trailing text makes the whole
  // document invalid.
  EXPECT_EQ(msg_id_of(R"({"msg-id":"m1"} )"), "m1");
  EXPECT_EQ(msg_id_of(R"({"msg-id":"m1"}.)"), std::nullopt);
  EXPECT_EQ(msg_id_of(""), std::nullopt);
  EXPECT_EQ(msg_id_of("msg-id"), std::nullopt);
  // JSON escapes are decoded to UTF-8, and a surrogate pair becomes a single four-byte sequence.
  EXPECT_EQ(msg_id_of(R"({"msg-id":"\u006d\u00e9\ud83d\ude00"})"), "m\xC3\xA9\xF0\x9F\x98\x80");
  // A repeated member: the later one stands, as when the object is read into a map.
  EXPECT_EQ(msg_id_of(R"({"msg-id":"a","msg-id":"b"})"), "b");
  // When the last repeated member is not a string, the result is nullopt even though an earlier
  // member was a string.
  EXPECT_EQ(msg_id_of(R"({"msg-id":"a","msg-id":1})"), std::nullopt);
}

TEST(MsgIdOf, DeepNestingNeitherCrashesNorHides) {
  const std::size_t depth = 100000;
  // 100,000 levels of array nesting before the member must not exhaust the stack, and the msg-id
  // after them must still be found. The unclosed nesting of the same depth is invalid JSON and
  // gives nullopt.
  std::string deep = R"({"x":)" + std::string(depth, '[') + std::string(depth, ']') + R"(,"msg-id":"m"})";
  EXPECT_EQ(msg_id_of(deep), "m");
  std::string unclosed = R"({"msg-id":"m","x":)" + std::string(depth, '{');
  EXPECT_EQ(msg_id_of(unclosed), std::nullopt);
}

}  // namespace
}  // namespace qmh
