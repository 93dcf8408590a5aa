// The wire examples live in tests/tables/proto-probe.request.*; these check the decoded
// values and the error's parts.
#include "request.h"

#include <gtest/gtest.h>

namespace qmh {
namespace {

// Member order does not matter, since json_payload comes before rpc. Send holds token, target,
// from, json_payload and body in that order.
TEST(Request, DecodesEachVariantWithItsMembers) {
  auto send = Request::from_json(
      R"({"json_payload":"{\"a\":1}","rpc":"send","token":"tk","target":"bob","from":"me","body":"hi\n"})");
  ASSERT_TRUE(send.has_value()) << send.error().text();
  EXPECT_EQ(send->value, Request::Variant(Request::Send{"tk", "bob", "me", R"({"a":1})", "hi\n"}));
  EXPECT_EQ(send->wire_name(), "send");
  EXPECT_EQ(send->token(), "tk");

  // The array form names the variant first and then gives its fields by position.
  auto snapshot = Request::from_json(R"(["digest-snapshot","t","ep",42])");
  ASSERT_TRUE(snapshot.has_value());
  EXPECT_EQ(snapshot->value, Request::Variant(Request::DigestSnapshot{"t", "ep", 42}));

  auto fetch = Request::from_json(R"({"rpc":"history-fetch-all","token":"t","limit":50})");
  ASSERT_TRUE(fetch.has_value());
  EXPECT_EQ(fetch->value, Request::Variant(Request::HistoryFetchAll{"t", 50}));
  EXPECT_EQ(fetch->value.index(), 7u);

  // WIRE_NAMES follows variant index order. Names whose variant does not take these five strings
  // must fail with a message containing invalid.
  for (std::size_t v = 0; v < Request::WIRE_NAMES.size(); ++v) {
    std::string text = "[\"" + std::string(Request::WIRE_NAMES[v]) + "\",\"t\",\"a\",\"b\",\"c\",\"d\"]";
    auto r = Request::from_json(text);
    if (r) EXPECT_EQ(r->value.index(), v);
    else EXPECT_NE(r.error().message.find("invalid"), std::string::npos) << text;
  }
}

TEST(Request, ErrorsHoldMessageLineAndColumn) {
  auto syntax = Request::from_json("{\"rpc\":\"ping\",\n\"token\":\"t\",}");
  ASSERT_FALSE(syntax.has_value());
  EXPECT_EQ(syntax.error(), (DecodeError{"trailing comma", 2, 13}));
  auto member = Request::from_json(R"({"rpc":"ping"})");
  ASSERT_FALSE(member.has_value());
  // A missing member carries no position, so text() is the message alone.
  EXPECT_EQ(member.error(), (DecodeError{"missing field `token`", 0, 0}));
  EXPECT_EQ(member.error().text(), "missing field `token`");
}

TEST(Request, StringsKeepEveryCharacter) {
  auto r = Request::from_json("{\"rpc\":\"ping\",\"token\":\"\\u0000\xc3\xa9\\ud83d\\ude00/\\/\"}");
  ASSERT_TRUE(r.has_value()) << r.error().text();
  // The explicit length 9 keeps the embedded NUL; / and \/ both come out as a slash.
  EXPECT_EQ(r->token(), std::string("\0\xc3\xa9\xf0\x9f\x98\x80//", 9));
}

// The ten thousand padding objects are checked but not kept. Inserting 01 before the final 0]}
// makes a leading-zero number there, which must fail.
TEST(Request, LargeUndeclaredMembersAreCheckedNotKept) {
  std::string text = R"({"rpc":"ping","token":"t","pad":[)";
  for (int i = 0; i < 10000; ++i) text += "{\"a\":[1,2.5,-3,\"x\",null,true]},";
  text += "0]}";
  EXPECT_TRUE(Request::from_json(text).has_value());
  text.insert(text.size() - 3, "01");
  EXPECT_FALSE(Request::from_json(text).has_value());
}

}  // namespace
}  // namespace qmh
