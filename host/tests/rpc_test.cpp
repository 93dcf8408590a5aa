/*
 * Tests handle_request, which answers one Request variant with a reply rendered as JSON text. It
 * uses a LinkFixture context that holds a token, a History, a Spool and a scripted tool, whose
 * invocations calls() lists as strings joined with "|". Each test builds a request, compares the
 * reply text exactly, and often checks stderr, the recorded tool calls or the stores. A wrong
 * token is refused before any store or tool is touched, and option-like target and endpoint values
 * are refused without a tool call. The stream variants get an error because they are served at the
 * transport layer.
 */
#include "link/rpc.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "link_fixture.h"
#include "platform/files.h"
#include "test_platform.h"

namespace qmh::link {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using qmh::testing::put;
using qmh::testing::reply_json;
using qmh::testing::slurp;
using Kind = SendOutcome::Kind;

class RpcTest : public qmh::testing::LinkFixture {
 protected:
  // Wraps the variant in a Request and returns the reply as JSON text.
  std::string handle(Request::Variant v) { return reply_json(handle_request(ctx, Request{std::move(v)})); }

  // The reply, and what the handler wrote to standard error meanwhile.
  std::pair<std::string, std::string> handle_logged(Request::Variant v) {
    ::testing::internal::CaptureStderr();
    std::string reply = handle(std::move(v));
    return {reply, ::testing::internal::GetCapturedStderr()};
  }

  std::vector<HistoryEntry> history_of(const std::string& partner) {
    // A limit of 0 asks for the whole tail.
    auto tail = ctx.history->read_tail(partner, 0);
    EXPECT_TRUE(tail);
    // An empty list on a failed read lets the caller's later checks run after the failure is
    // recorded.
    return tail ? *tail : std::vector<HistoryEntry>{};
  }

  // Turns a store's directory into a plain file, so every operation in it fails.
  void break_dir(const std::filesystem::path& root) {
    // Replacing the directory with an empty file of the same name makes every later file operation
    // under it fail: with ENOTDIR on POSIX, or with a path-not-found error on Windows.
    std::filesystem::remove_all(root);
    put(root, "");
  }

  Request::Send send_req(std::string json = "{\"msg-id\":\"m1\"}") {
    // The default JSON carries msg-id m1, so repeated default sends share one history line. The
    // target contains a space, so it is stored under a safe name.
    return Request::Send{kToken, "peer a", "me", std::move(json), "hello"};
  }
};

// Every variant, each carrying `token`.
std::vector<Request::Variant> every_request(const std::string& token) {
  // Nine requests, one of each listed kind, so a loop over them covers every handler path for a
  // given token.
  return {Request::Pair{token, "phone"},
          Request::Ping{token},
          Request::ListEndpoints{token},
          Request::Send{token, "t", "f", "{}", "b"},
          Request::DigestSnapshot{token, "e", 3},
          Request::DigestFollow{token, "e"},
          Request::HistoryFetch{token, "e", 0},
          Request::HistoryFetchAll{token, 0},
          Request::SpoolDrain{token, "phone"}};
}

TEST_F(RpcTest, UnauthorisedRequestsCallNothing) {
  // The wrong tokens are: one with a byte appended, the first 42 characters, those 42 followed by
  // "w", and empty. A refusal must write nothing to stderr.
  const std::string wrong_tokens[] = {std::string(kToken) + "x",
                                      std::string(kToken).substr(0, 42),
                                      std::string(kToken).substr(0, 42) + "w", ""};
  for (const auto& token : wrong_tokens) {
    for (auto& req : every_request(token)) {
      auto [reply, log] = handle_logged(req);
      EXPECT_EQ(reply, R"({"result":"error","message":"unauthorized"})") << token;
      EXPECT_EQ(log, "");
    }
  }
  // With the context's token cleared, even an empty request token is refused, so an unset token
  // never matches.
  ctx.token.clear();
  for (const auto& token : {std::string(""), std::string(kToken)}) {
    for (auto& req : every_request(token))
      EXPECT_EQ(handle(req), R"({"result":"error","message":"unauthorized"})");
  }
  // Beyond the replies, no refused request may lead to a tool call, a device registration or a
  // history endpoint.
  EXPECT_THAT(calls(), IsEmpty());
  EXPECT_THAT(ctx.spool->devices(), IsEmpty());
  EXPECT_THAT(*ctx.history->endpoints(), IsEmpty());
}

TEST_F(RpcTest, ValuesThatLookLikeOptionsNeverReachTheTool) {
  // Only the Send target and the digest endpoint are checked for a leading dash, and each has its
  // own message.
  const std::string target_refused = R"({"result":"error","message":"invalid target: must not begin with \"-\""})";
  const std::string endpoint_refused = R"({"result":"error","message":"invalid endpoint: must not begin with \"-\""})";
  for (const char* value : {"-", "--help", "-rf", "--follow", "- x"}) {
    EXPECT_EQ(handle(Request::Send{kToken, value, "me", "{}", "hi"}), target_refused) << value;
    EXPECT_EQ(handle(Request::DigestSnapshot{kToken, value, std::nullopt}), endpoint_refused) << value;
    // option_like_value checks a request without running it and returns the refusal text. This
    // covers DigestFollow, which handle_request answers only as a stream request.
    EXPECT_EQ(option_like_value(Request{Request::DigestFollow{kToken, value}}),
              "invalid endpoint: must not begin with \"-\"");
  }
  EXPECT_THAT(calls(), IsEmpty());
  EXPECT_THAT(*ctx.history->endpoints(), IsEmpty());

  // A dash anywhere else, a leading space or a typographic dash is a plain value; so is any
  // member that never reaches the tool.
  for (const char* value : {"a-b", "x-", " -x", "\xE2\x80\x93x", ""}) {
    // The sender "-me" and the body "-b" reach the tool unchanged, as the recorded call shows,
    // because only the target is checked.
    EXPECT_EQ(handle(Request::Send{kToken, value, "-me", "{}", "-b"}),
              R"({"result":"send-result","outcome":"sent","success":true})") << value;
    EXPECT_EQ(handle(Request::DigestSnapshot{kToken, value, 1}),
              R"({"result":"digest","json":"{\"digest\":[]}"})") << value;
  }
  // Five values, each giving one send and one digest call, make ten calls.
  EXPECT_EQ(calls().size(), 10u);
  EXPECT_EQ(calls().front(), "send|a-b|-me|{}|-b");
  // Fetch endpoints, pair names and drain device names are not checked for a leading dash.
  EXPECT_EQ(option_like_value(Request{Request::HistoryFetch{kToken, "-h", 0}}), std::nullopt);
  EXPECT_EQ(option_like_value(Request{Request::Pair{kToken, "-phone"}}), std::nullopt);
  EXPECT_EQ(option_like_value(Request{Request::SpoolDrain{kToken, "-phone"}}), std::nullopt);
}

TEST_F(RpcTest, PairRegistersTheDeviceAndAnswersTheGatewayId) {
  // Pairing logs the name as given, but the spool lists the device under its safe_name form. The
  // reply carries the gateway id and host version from the context.
  auto [reply, log] = handle_logged(Request::Pair{kToken, "my phone/1"});
  EXPECT_EQ(reply, R"({"result":"paired","endpoint":"gw-1","host_version":"1.1.1"})");
  EXPECT_EQ(log, "paired device my phone/1\n");
  EXPECT_THAT(ctx.spool->devices(), ElementsAre("my_phone_1"));

  // Pairing again keeps what is pending.
  put(ctx.spool->file_path("my phone/1"), "pending line\n");
  // Re-pairing a registered device must not reset its spool file, so the pending line survives.
  EXPECT_EQ(handle(Request::Pair{kToken, "my phone/1"}),
            R"({"result":"paired","endpoint":"gw-1","host_version":"1.1.1"})");
  EXPECT_EQ(slurp(ctx.spool->file_path("my phone/1")), "pending line\n");
}

TEST_F(RpcTest, PairFailureNamesTheStoreError) {
  break_dir(ctx.spool->root());
  auto [reply, log] = handle_logged(Request::Pair{kToken, "phone"});
  // A store failure becomes an error reply that names the failing step, and unlike a successful
  // pairing it is not logged.
  EXPECT_EQ(reply, R"j({"result":"error","message":"register device: )j" +
                       QMH_OS_TEXT(ENOTDIR, ERROR_PATH_NOT_FOUND) + R"j("})j");
  EXPECT_EQ(log, "");
}

TEST_F(RpcTest, PingListAndDigestPassTheToolThrough) {
  EXPECT_EQ(handle(Request::Ping{kToken}), R"({"result":"pong"})");
  // The tool's output is carried as the json member, escaped into a string. A tool error becomes
  // the error message verbatim.
  EXPECT_EQ(handle(Request::ListEndpoints{kToken}),
            R"({"result":"endpoints","json":"{\"subnets\":[]}"})");
  EXPECT_EQ(handle(Request::DigestSnapshot{kToken, "ep", std::nullopt}),
            R"({"result":"digest","json":"{\"digest\":[]}"})");
  EXPECT_EQ(handle(Request::DigestSnapshot{kToken, "ep", 0}),
            R"({"result":"digest","json":"{\"digest\":[]}"})");

  tool->list_answer = std::unexpected(std::string("spawn qel: No such file or directory (os error 2)"));
  tool->digest_answer = std::unexpected(std::string("no such endpoint"));
  EXPECT_EQ(handle(Request::ListEndpoints{kToken}),
            R"j({"result":"error","message":"spawn qel: No such file or directory (os error 2)"})j");
  EXPECT_EQ(handle(Request::DigestSnapshot{kToken, "ep", 42}),
            R"({"result":"error","message":"no such endpoint"})");
  // A digest call without a count is recorded with "-", which keeps a count of 0 distinct from no
  // count.
  EXPECT_THAT(calls(), ElementsAre("list", "digest|ep|-", "digest|ep|0", "list", "digest|ep|42"));
}

TEST_F(RpcTest, SendOutcomesAndTheirHistory) {
  struct Case {
    SendOutcome outcome;
    std::string text;
    bool success;
  };
  // Of these outcomes, only NoPerch and the free-text error report failure. Only successful sends
  // add a history line.
  const Case cases[] = {
      {SendOutcome::of(Kind::Sent), "sent", true},
      {SendOutcome::of(Kind::SentWan), "sent-wan", true},
      {SendOutcome::of(Kind::Queued), "queued", true},
      {SendOutcome::of(Kind::QueuedIdleOnly), "queued-idle-only", true},
      {SendOutcome::of(Kind::Deferred), "deferred", true},
      {SendOutcome::of(Kind::Accepted), "accepted", true},
      {SendOutcome::of(Kind::NoPerch), "no-perch", false},
      {SendOutcome::other("PERCH \"x\" gone"), "error: PERCH \"x\" gone", false},
  };
  std::size_t lines = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(outcome_text(c.outcome), c.text);
    tool->send_answer = c.outcome;
    // No msg-id, so every successful send is a new line.
    std::string expected = R"({"result":"send-result","outcome":)";
    // write_string quotes and escapes the outcome text, which matters for the case with embedded
    // quotes.
    json::write_string(expected, c.text);
    expected += c.success ? R"(,"success":true})" : R"(,"success":false})";
    // The request's JSON text "not json" yields no msg-id, so each successful send appends a new
    // line.
    EXPECT_EQ(handle(send_req("not json")), expected);
    if (c.success) ++lines;
    EXPECT_EQ(history_of("peer a").size(), lines) << c.text;
  }
  EXPECT_EQ(calls().front(), "send|peer a|me|not json|hello");
  for (const auto& e : history_of("peer a")) {
    // Every stored line is outbound and comes from the request's sender. It keeps the body and the
    // raw JSON as sent, and has a nonzero timestamp.
    EXPECT_EQ(e.msg_id, std::nullopt);
    EXPECT_EQ(e.dir, Dir::Out);
    EXPECT_EQ(e.from, "me");
    EXPECT_EQ(e.body, "hello");
    EXPECT_EQ(e.json, "not json");
    EXPECT_GT(e.ts_ms, 0u);
  }
  EXPECT_TRUE(std::filesystem::exists(ctx.history->file_path("peer a")));
}

TEST_F(RpcTest, SendWithAKnownMessageIdAddsNoLine) {
  // The second send with msg-id m1 still goes to the tool and reports its outcome, but the history
  // keeps a single line for that id.
  EXPECT_EQ(handle(send_req()), R"({"result":"send-result","outcome":"sent","success":true})");
  EXPECT_EQ(handle(send_req()), R"({"result":"send-result","outcome":"sent","success":true})");
  auto entries = history_of("peer a");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].msg_id, "m1");
  EXPECT_EQ(entries[0].json, "{\"msg-id\":\"m1\"}");
  EXPECT_EQ(calls().size(), 2u);  // the tool is asked both times
}

TEST_F(RpcTest, AFailedHistoryAppendIsOnlyPrinted) {
  break_dir(ctx.history->root());
  auto [reply, log] = handle_logged(send_req());
  EXPECT_EQ(reply, R"({"result":"send-result","outcome":"sent","success":true})");
  // A failed history append is only written to stderr, and the reply still reports the tool's
  // outcome.
  EXPECT_EQ(log, "history append failed for peer a: " + QMH_OS_TEXT(ENOTDIR, ERROR_PATH_NOT_FOUND) + "\n");

  tool->send_answer = SendOutcome::of(Kind::NoPerch);
  auto [reply2, log2] = handle_logged(send_req());
  EXPECT_EQ(reply2, R"({"result":"send-result","outcome":"no-perch","success":false})");
  // A failed send attempts no append, so nothing is printed.
  EXPECT_EQ(log2, "");
}

TEST_F(RpcTest, HistoryFetches) {
  for (const char* body : {"one", "two", "three"}) {
    // Fixed timestamps keep the reply text exact. bob gets three inbound lines.
    HistoryEntry e{.msg_id = std::nullopt, .ts_ms = 5, .dir = Dir::In, .from = "b", .body = body,
                   .json = std::nullopt};
    ASSERT_TRUE(ctx.history->append("bob", e));
  }
  ASSERT_TRUE(ctx.history->append("al", HistoryEntry{.msg_id = std::nullopt, .ts_ms = 1,
                                                     .dir = Dir::Out, .from = "me",
                                                     .body = "hi", .json = std::nullopt}));
  const std::string bob_line = R"({"ts_ms":5,"dir":"in","from":"b","body":)";
  // A limit of 2 returns the last two lines, oldest first. Members that are absent, such as msg_id
  // and json, are left out of each entry.
  EXPECT_EQ(handle(Request::HistoryFetch{kToken, "bob", 2}),
            R"({"result":"history","entries":[)" + bob_line + R"("two"},)" + bob_line +
                R"("three"}]})");
  EXPECT_EQ(handle(Request::HistoryFetch{kToken, "bob", 0}).size(),
            handle(Request::HistoryFetch{kToken, "bob", 3}).size());
  EXPECT_EQ(handle(Request::HistoryFetch{kToken, "nobody", 0}),
            R"({"result":"history","entries":[]})");
  // al is listed before bob although it was written later. Each endpoint gets its own tail of the
  // given limit, here 1.
  EXPECT_EQ(handle(Request::HistoryFetchAll{kToken, 1}),
            R"({"result":"all-history","endpoints":[{"endpoint":"al","entries":[{"ts_ms":1,"dir":"out","from":"me","body":"hi"}]},{"endpoint":"bob","entries":[)" +
                bob_line + R"("three"}]}]})");

  // A line that is not UTF-8 is skipped like any line that does not decode; a file that
  // cannot be read fails the request.
  put(ctx.history->file_path("bob"), "\xff\n");
  // A file holding only an undecodable line gives an empty list, not an error.
  EXPECT_EQ(handle(Request::HistoryFetch{kToken, "bob", 0}), R"({"result":"history","entries":[]})");
  std::filesystem::create_directory(ctx.history->file_path("dir"));
  const std::string unreadable =
      R"x({"result":"error","message":")x" + QMH_OS_TEXT(EISDIR, ERROR_ACCESS_DENIED) + R"x("})x";
  // A directory where a history file should be cannot be read. It fails both the single fetch and
  // the fetch over all endpoints.
  EXPECT_EQ(handle(Request::HistoryFetch{kToken, "dir", 1}), unreadable);
  EXPECT_EQ(handle(Request::HistoryFetchAll{kToken, 0}), unreadable);
}

TEST_F(RpcTest, StreamRequestsAreNotServedHere) {
  for (Request::Variant v : {Request::Variant{Request::DigestFollow{kToken, "e"}},
                             Request::Variant{Request::SpoolDrain{kToken, "phone"}}}) {
    // Both stream kinds are refused here, and neither calls the tool.
    EXPECT_EQ(handle(v), R"({"result":"error","message":"stream rpc: handled at transport layer"})");
  }
  EXPECT_THAT(calls(), IsEmpty());
}

}  // namespace
}  // namespace qmh::link
