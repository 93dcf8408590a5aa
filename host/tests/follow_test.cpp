/*
 * Tests for FollowerRegistry, run against the fake-qel test tool. Subscribers to one endpoint
 * share a single follow child and receive its lines through broadcast receivers. A follower ends
 * when the stop file appears, when a line is not UTF-8, when the program cannot start, or at its
 * next line once no receiver is left. The fixture points fake-qel at a temporary directory, and
 * the child's calls, argv and pid are recorded there for the checks.
 */
#include "follow.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "runtime/runtime.h"
#include "test_files.h"
#include "test_platform.h"
#include "wait.h"

namespace qmh {
namespace {

using ::testing::ElementsAre;
using runtime::BroadcastReceiver;
using runtime::Closed;
using runtime::Lagged;
using runtime::Received;
using qmh::testing::slurp;

std::filesystem::path fake_qel() { return qmh::testing::test_tool("fake-qel"); }

// Followers over fake-qel: its follow child copies the lines appended to follow.stream (or
// follow@<endpoint>.stream) and exits once follow.stop appears.
class FollowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // This is set before the registry exists, so every child it spawns reads and writes inside
    // this test's directory.
    qmh::testing::set_env("FAKE_QEL_DIR", dir.path().string());
    auto built = runtime::Runtime::build({.worker_threads = 2, .blocking_threads = 1});
    ASSERT_TRUE(built) << built.error();
    rt = std::move(*built);
    registry = FollowerRegistry::create(fake_qel().string());
  }
  void TearDown() override {
    // The registry is released before the runtime its tasks run on, and the variable is unset
    // last.
    registry.reset();
    rt.reset();
    qmh::testing::unset_env("FAKE_QEL_DIR");
  }

  template <class T>
  T run(asio::awaitable<T> task) {
    auto result = rt->block_on(std::move(task));
    EXPECT_TRUE(result) << result.error();
    return std::move(*result);
  }

  BroadcastReceiver subscribe(std::string endpoint) {
    auto task = [](std::shared_ptr<FollowerRegistry> reg,
                   std::string ep) -> asio::awaitable<std::optional<BroadcastReceiver>> {
      // The registry is passed by value, so the coroutine frame holds its own reference for as
      // long as it runs.
      co_return co_await FollowerRegistry::subscribe(std::move(reg), std::move(ep));
    };
    return std::move(*run(task(registry, std::move(endpoint))));
  }
  Received recv(BroadcastReceiver& r) { return run(r.recv()); }
  std::size_t followed() { return run(registry->followed_count()); }

  void append(const std::string& file, const std::string& bytes) {
    // The temporary stream is flushed and closed at the end of this statement, so the bytes are on
    // disk once append returns.
    std::ofstream(dir / file, std::ios::binary | std::ios::app) << bytes;
  }
  void stop() { append("follow.stop", ""); }

  // The follow children fake-qel has started so far.
  std::size_t children() {
    std::size_t n = 0;
    std::ifstream log(dir / "log");
    for (std::string line; std::getline(log, line);)
      if (line.find(" --follow") != std::string::npos) ++n;
    return n;
  }

  template <class F>
  bool eventually(F done) {
    return qmh::testing::wait_until(done);
  }

  qmh::testing::TempDir dir;
  std::unique_ptr<runtime::Runtime> rt;
  std::shared_ptr<FollowerRegistry> registry;
};

TEST_F(FollowTest, OneChildServesEverySubscriberOfAnEndpoint) {
  auto first = subscribe("ep");
  append("follow.stream", "one\n");
  EXPECT_EQ(recv(first), Received("one"));

  auto second = subscribe("ep");
  append("follow.stream", "two\n");
  EXPECT_EQ(recv(first), Received("two"));
  EXPECT_EQ(recv(second), Received("two"));  // nothing from before it joined
  EXPECT_EQ(children(), 1u);
  EXPECT_EQ(slurp(dir / "calls" / "000001" / "streams"), "stdin=null stdout=pipe stderr=null\n");
  // The arguments are separated by NUL bytes: "endpoint" 9, "digest" 7, "ep" 3, "--follow" 9 and
  // "--json" 7 make 35 bytes.
  EXPECT_EQ(slurp(dir / "calls" / "000001" / "argv"),
            std::string("endpoint\0digest\0ep\0--follow\0--json\0", 35));

  stop();
  EXPECT_EQ(recv(first), Received(Closed{}));
  EXPECT_EQ(recv(second), Received(Closed{}));
  // Once its child has ended, the endpoint no longer counts as followed.
  EXPECT_EQ(followed(), 0u);

  // The next follow starts a new child, which reads the stream from its start.
  auto third = subscribe("ep");
  EXPECT_EQ(recv(third), Received("one"));
  EXPECT_EQ(children(), 2u);
  stop();
  // The child copies the rest of the stream before it exits on the stop file.
  EXPECT_EQ(recv(third), Received("two"));
  EXPECT_EQ(recv(third), Received(Closed{}));
}

TEST_F(FollowTest, EndpointsDifferingInCaseHaveTheirOwnChildren) {
  auto lower = subscribe("ep");
  auto upper = subscribe("EP");
#ifdef _WIN32
  // fake-qel's per-endpoint stream files are one file there: both children read follow.stream.
  append("follow.stream", "both\n");
  EXPECT_EQ(recv(upper), Received("both"));
  EXPECT_EQ(recv(lower), Received("both"));
#else
  append("follow@EP.stream", "upper\n");
  append("follow.stream", "lower\n");
  EXPECT_EQ(recv(upper), Received("upper"));
  EXPECT_EQ(recv(lower), Received("lower"));
#endif
  EXPECT_EQ(children(), 2u);
  EXPECT_EQ(followed(), 2u);
}

TEST_F(FollowTest, BlankLinesAreSkippedAndOthersPassUntrimmed) {
  auto r = subscribe("ep");
  append("follow.stream", "   \n\n \t \r\n  padded  \nwith cr\r\n{\"d\":1}\n");
  stop();
  std::vector<Received> got;
  for (Received x = recv(r); x != Received(Closed{}); x = recv(r)) got.push_back(x);
  // Lines of only whitespace are dropped. A trailing carriage return is removed, but leading and
  // trailing spaces are kept.
  EXPECT_THAT(got, ElementsAre(Received("  padded  "), Received("with cr"), Received("{\"d\":1}")));
}

TEST_F(FollowTest, ALineThatIsNotUtf8EndsTheFollower) {
  auto r = subscribe("ep");
  append("follow.stream", "good\n\xff\xfe\nafter\n");
  EXPECT_EQ(recv(r), Received("good"));
  // The bad line closes every receiver, and "after" is never delivered.
  EXPECT_EQ(recv(r), Received(Closed{}));
  EXPECT_EQ(followed(), 0u);
}

TEST_F(FollowTest, AProgramThatCannotStartYieldsOneErrorLine) {
#ifdef _WIN32
  // A Windows command line cannot hold a quote in the program's name.
  registry = FollowerRegistry::create((dir / "no such qel").string());
#else
  registry = FollowerRegistry::create((dir / "no \"such\" qel").string());
#endif
  const std::string error = R"j({"error":"spawn digest --follow: )j" +
                            QMH_OS_TEXT(ENOENT, ERROR_FILE_NOT_FOUND) + R"j("})j";
  // Trying twice shows that a failed start is not remembered: each subscription gets its own error
  // line and then Closed.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto r = subscribe("ep");
    EXPECT_EQ(recv(r), Received(error));
    EXPECT_EQ(recv(r), Received(Closed{}));
  }
  EXPECT_EQ(followed(), 0u);
}

TEST_F(FollowTest, AFollowerWithNobodyListeningStopsAtItsNextLine) {
  {
    auto r = subscribe("ep");
    append("follow.stream", "seen\n");
    EXPECT_EQ(recv(r), Received("seen"));
  }
  EXPECT_EQ(followed(), 1u);  // a silent child keeps running
  // The blank lines are skipped, so "unheard" is the first line the child sends with no receiver,
  // and that ends it.
  append("follow.stream", "\n  \nunheard\n");
  EXPECT_TRUE(eventually([&] { return followed() == 0; }));
  // The child was killed and reaped, not left to run.
  const std::string pid = slurp(dir / "calls" / "000001" / "pid");
  const auto child_pid = std::stoi(pid);
  EXPECT_TRUE(eventually([&] { return !qmh::testing::process_alive(child_pid); }));
}

TEST_F(FollowTest, ASlowSubscriberLosesWhatFellOutOfTheChannel) {
  auto slow = subscribe("ep");
  std::string lines;
  for (int i = 1; i <= 300; ++i) lines += "line " + std::to_string(i) + "\n";
  append("follow.stream", lines);
  stop();
  // The follower is left to finish, so all 300 lines are sent before the slow receiver reads any.
  EXPECT_TRUE(eventually([&] { return followed() == 0; }));
  EXPECT_EQ(recv(slow), Received(Lagged{44}));
  EXPECT_EQ(recv(slow), Received("line 45"));
  std::size_t rest = 1;
  while (rest <= 300 && recv(slow) != Received(Closed{})) ++rest;
  EXPECT_EQ(rest, 256u);
}

}  // namespace
}  // namespace qmh
