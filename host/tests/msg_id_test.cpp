/*
 * Checks msg_id_of, which takes the string value of a top-level "msg-id" member from a JSON
 * document and gives nullopt for another value type, a nested or misnamed member, trailing text
 * other than whitespace, or malformed input.
 */
#include "msg_id.h"

#include <gtest/gtest.h>

namespace qmh {
namespace {

TEST(MsgIdOf, TopLevelStringMemberOnly) {
  EXPECT_EQ(msg_id_of(R"({"msg-id":"m1"})"), "m1");
  EXPECT_EQ(msg_id_of(R"({"msg-id":""})"), "");
  EXPECT_EQ(msg_id_of(R"({"msg-id":7})"), std::nullopt);
  EXPECT_EQ(msg_id_of(R"([{"msg-id":"m1"}])"), std::nullopt);
  EXPECT_EQ(msg_id_of(R"({"a":{"msg-id":"m1"}})"), std::nullopt);
  EXPECT_EQ(msg_id_of(R"({"msg_id":"m1"})"), std::nullopt);
  EXPECT_EQ(msg_id_of(R"({"msg-id":"m1"} )"), "m1");
  EXPECT_EQ(msg_id_of(R"({"msg-id":"m1"}.)"), std::nullopt);
  EXPECT_EQ(msg_id_of(""), std::nullopt);
  EXPECT_EQ(msg_id_of("msg-id"), std::nullopt);
  // Escapes decode to UTF-8, and the surrogate pair becomes a single four-byte character.
  EXPECT_EQ(msg_id_of(R"({"msg-id":"\u006d\u00e9\ud83d\ude00"})"), "m\xC3\xA9\xF0\x9F\x98\x80");
  // A repeated member: the later one stands, as when the object is read into a map.
  EXPECT_EQ(msg_id_of(R"({"msg-id":"a","msg-id":"b"})"), "b");
  EXPECT_EQ(msg_id_of(R"({"msg-id":"a","msg-id":1})"), std::nullopt);
}

// A hundred thousand levels of nesting in another member still leave the later msg-id found, and
// an unclosed deep document is rejected.
TEST(MsgIdOf, DeepNestingNeitherCrashesNorHides) {
  const std::size_t depth = 100000;
  std::string deep = R"({"x":)" + std::string(depth, '[') + std::string(depth, ']') + R"(,"msg-id":"m"})";
  EXPECT_EQ(msg_id_of(deep), "m");
  std::string unclosed = R"({"msg-id":"m","x":)" + std::string(depth, '{');
  EXPECT_EQ(msg_id_of(unclosed), std::nullopt);
}

}  // namespace
}  // namespace qmh
