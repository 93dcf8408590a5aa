/*
 * Runs run_poll_loop against ScriptedRunner, which answers polls from a queue and endpoint-list
 * queries from a callback, and records every argument vector it receives. The PollLoop built by
 * the fixture polls endpoint E1 in session S and spools the events found in poll output for device
 * "d". Its pauses are recorded rather than slept, so the loop runs at full speed. The tests check
 * how many polls happen, where the periodic housekeeping calls fall, what is printed to stderr,
 * and that the session-end call comes last.
 */
#include "run.h"

#include <algorithm>
#include <deque>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test_files.h"
#include "test_platform.h"

namespace qmh {
namespace {

using ::testing::ElementsAre;
using ::testing::SizeIs;

// Answers the poll from a queue (an error once it is empty) and the endpoint list through
// `list`; records every call.
struct ScriptedRunner : QelRunner {
  // Both members are mutable because run is const. Polls are answered front first.
  mutable std::deque<ToolResult> polls;
  mutable std::vector<ToolArgs> calls;
  std::function<ToolResult(int)> list;  // given the number of list calls so far

  ToolResult run(const ToolArgs& args, std::optional<std::string_view> body) const override {
    // No call made by the loop passes a body on standard input.
    EXPECT_FALSE(body);
    calls.push_back(args);
    if (args == qel_poll_args("E1", "S")) {
      // An empty queue answers with a spawn error, as when the tool cannot start.
      if (polls.empty()) return std::unexpected(std::string("spawn qel: gone"));
      auto r = polls.front();
      polls.pop_front();
      return r;
    }
    // count already includes the call just recorded, so subtracting one passes the number of
    // earlier list calls: 0 on the first.
    if (args == qel_endpoint_list_args()) return list(count(args) - 1);
    // Any other call, such as the session end, succeeds with empty output.
    return std::string();
  }
  int count(const ToolArgs& args) const {
    return static_cast<int>(std::count(calls.begin(), calls.end(), args));
  }
};

ToolResult status_list(const std::string& status) {
  // Builds endpoint-list output in which E1 has the given status.
  return R"({"subnets":[{"endpoints":[{"id":"E1","status":")" + status + R"("}]}]})";
}

class PollLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    history = *History::open(dir.path() / "state");
    spool = *Spool::open(dir.path() / "state");
    ASSERT_TRUE(spool->register_device("d"));
  }
  // The pause callback only records the requested wait.
  PollLoop loop(std::optional<ExeWatch> watch = std::nullopt) {
    return PollLoop{.runner = runner,
                    .endpoint_id = "E1",
                    .session_id = "S",
                    .history = *history,
                    .spool = *spool,
                    .fan_out = fan_out,
                    .watch = std::move(watch),
                    .pause = [this](std::chrono::milliseconds d) { pauses.push_back(d); }};
  }

  qmh::testing::TempDir dir;
  std::shared_ptr<History> history;
  std::shared_ptr<Spool> spool;
  FanOut fan_out;
  ScriptedRunner runner;
  std::vector<std::chrono::milliseconds> pauses;
};

TEST_F(PollLoopTest, PollsFileEventsAndEndOnSuspension) {
  // The first poll carries two events among other text, the second fails and the third has none.
  // Every later poll fails because the queue is empty.
  runner.polls = {std::string("x <EVENT from=\"a\">1</EVENT> y <EVENT from=\"b\">2</EVENT>"),
                  std::unexpected(std::string("failed poll")), std::string("no events")};
  // Another case of the word is not the suspension.
  runner.list = [](int n) { return status_list(n == 0 ? "suspended" : "Suspended"); };
  auto l = loop();
  ::testing::internal::CaptureStderr();
  int code = run_poll_loop(l);
  std::string err = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(code, 0);
  EXPECT_EQ(err,
            "inbound from=a spooled to 1 device(s)\n"
            "inbound from=b spooled to 1 device(s)\n"
            "endpoint E1 suspended by operator \xE2\x80\x94 shutting the gateway down\n");
  // The loop ends after the status query that follows the 40th poll.
  EXPECT_EQ(runner.count(qel_poll_args("E1", "S")), 40);
  // The status query follows the 20th and the 40th poll; the session end comes last.
  ASSERT_THAT(runner.calls, SizeIs(43));
  EXPECT_EQ(runner.calls[20], qel_endpoint_list_args());
  EXPECT_EQ(runner.calls[41], qel_endpoint_list_args());
  EXPECT_EQ(runner.calls[42], qel_session_end_args("E1", "S"));
  // There is one pause between consecutive polls, 39 for 40 polls, each of POLL_PERIOD, and none
  // after the last.
  EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>(39, POLL_PERIOD));
  std::vector<std::string> bodies;
  auto peeked = spool->peek("d").value();
  for (auto& e : peeked.entries) bodies.push_back(e.body);
  // Only the two events of the first poll reach the spool, in their order.
  EXPECT_THAT(bodies, ElementsAre("1", "2"));
}

TEST_F(PollLoopTest, ReplacedExecutableRelaunchesAndRetriesEvery20thPoll) {
  auto exe = dir / "host";
  qmh::testing::put(exe, "v1");
  auto watch = exe_rename_dance(exe);
  ASSERT_TRUE(watch);
  auto l = loop(std::move(watch));
  std::vector<std::string> relaunched;
  // The first two relaunch attempts fail and the third succeeds, which ends the loop with code 0.
  l.relaunch = [&](std::string_view program,
                   std::string_view id) -> std::expected<void, std::string> {
    relaunched.push_back(std::string(program) + " " + std::string(id));
    if (relaunched.size() < 3) return std::unexpected(std::string("boom"));
    return {};
  };
  // The relaunch is given the program from QEL_MOBILE_QEL_PROGRAM and the endpoint id.
  qmh::testing::ScopedEnv program("QEL_MOBILE_QEL_PROGRAM", "/opt/qel");

  // Replaced while the first housekeeping queries the status; that query fails, as every one
  // does here, which goes on to the update test.
  runner.list = [&](int n) -> ToolResult {
    if (n == 0) {
      // Moving the modification time 5 s later during the first list call is the change the watch
      // detects.
      std::filesystem::last_write_time(exe, std::filesystem::last_write_time(exe) +
                                                std::chrono::seconds(5));
    }
    return std::unexpected(std::string("list failed"));
  };
  ::testing::internal::CaptureStderr();
  int code = run_poll_loop(l);
  std::string err = ::testing::internal::GetCapturedStderr();

  const std::string updated =
      "adapter binary updated \xE2\x80\x94 restarting into the new version\n";
  const std::string failed = "relauncher failed (boom) \xE2\x80\x94 staying on the old binary\n";
  EXPECT_EQ(code, 0);
  // After the update is seen, a relaunch is tried at every 20th poll. Each failure is printed and
  // polling goes on, so 60 polls happen before the third attempt succeeds.
  EXPECT_EQ(err, updated + failed + updated + failed + updated);
  EXPECT_THAT(relaunched, ElementsAre("/opt/qel E1", "/opt/qel E1", "/opt/qel E1"));
  EXPECT_EQ(runner.count(qel_poll_args("E1", "S")), 60);
  EXPECT_EQ(runner.count(qel_session_end_args("E1", "S")), 1);
  // The session is ended once, as the very last call.
  EXPECT_EQ(runner.calls.back(), qel_session_end_args("E1", "S"));
}

}  // namespace
}  // namespace qmh
