#include <gtest/gtest.h>

#ifdef _WIN32

// These tests start POSIX shell programs; the Windows side is run through the test tools.
TEST(AsyncChild, NeedsPosixPrograms) { GTEST_SKIP() << "its children are POSIX shell scripts; fake-qel.exe drives AsyncChild in the follower tests"; }

#else

#include <csignal>

#include "runtime/async_child.h"
#include "runtime/runtime.h"
#include "wait.h"

namespace qmh::runtime {
namespace {

using Argv = std::vector<std::string>;
using LineResult = std::expected<std::optional<std::string>, std::string>;

// What a run of a child gave: its lines, then "<end>" or "<error: …>", and how it ended.
struct Outcome {
  std::vector<std::string> lines;
  std::optional<platform::ExitStatus> status;
  std::string wait_error;
};

// Reads every line of `argv`'s output, then waits for it.
asio::awaitable<Outcome> read_all(Argv argv, ExitWatch watch) {
  Outcome out;
  auto ex = co_await asio::this_coro::executor;
  auto child = co_await AsyncChild::start(ex, argv, watch);
  if (!child) {
    out.lines.push_back("<start error: " + child.error() + ">");
    co_return out;
  }
  for (;;) {
    LineResult line = co_await child->read_line();
    if (!line) {
      out.lines.push_back("<error: " + line.error() + ">");
      break;
    }
    if (!*line) {
      out.lines.push_back("<end>");
      break;
    }
    out.lines.push_back(**line);
  }
  auto status = co_await child->wait();
  if (status) {
    out.status = *status;
  } else {
    out.wait_error = status.error();
  }
  co_return out;
}

class AsyncChildTest : public ::testing::TestWithParam<ExitWatch> {
 protected:
  void SetUp() override {
    auto rt = Runtime::build({.worker_threads = 2});
    ASSERT_TRUE(rt.has_value()) << rt.error();
    rt_ = std::move(*rt);
  }
  Outcome run(const Argv& argv) {
    auto r = rt_->block_on(read_all(argv, GetParam()));
    EXPECT_TRUE(r.has_value()) << r.error();
    return r ? *r : Outcome{};
  }
  std::unique_ptr<Runtime> rt_;
};

TEST_P(AsyncChildTest, ReadsLinesAndTheExitCode) {
  struct Case {
    std::string script;
    std::vector<std::string> lines;
    int code;
  };
  const Case cases[] = {
      {"printf 'a\\nb\\r\\n\\n  c  \\n'", {"a", "b", "", "  c  ", "<end>"}, 0},
      {"printf 'first\\nlast without newline'; exit 3",
       {"first", "last without newline", "<end>"},
       3},
      {"printf 'cr at end\\r'", {"cr at end\r", "<end>"}, 0},
      {"exit 0", {"<end>"}, 0},
      {"echo to stderr >&2; echo out", {"out", "<end>"}, 0},
      {"read x; echo \"stdin gave ${x:-nothing}\"", {"stdin gave nothing", "<end>"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    Outcome o = run({"/bin/sh", "-c", c.script});
    EXPECT_EQ(o.lines, c.lines);
    ASSERT_TRUE(o.status.has_value()) << o.wait_error;
    EXPECT_TRUE(o.status->exited());
    EXPECT_EQ(o.status->code, c.code);
  }
}

TEST_P(AsyncChildTest, ManyLinesInOrder) {
  Outcome o = run({"seq", "1", "30000"});
  ASSERT_EQ(o.lines.size(), 30001u);
  for (int i = 0; i < 30000; ++i) ASSERT_EQ(o.lines[i], std::to_string(i + 1));
  EXPECT_EQ(o.lines.back(), "<end>");
  ASSERT_TRUE(o.status.has_value());
  EXPECT_TRUE(o.status->success());
}

// A line of exactly the limit passes; one byte more stops the reading with an error.
TEST_P(AsyncChildTest, LineLengthLimit) {
  const std::string limit = std::to_string(kMaxChildLine);
  const std::string over = std::to_string(kMaxChildLine + 1);
  Outcome ok = run(
      {"/bin/sh", "-c", "head -c " + limit + " /dev/zero | tr '\\0' a; printf '\\r\\nnext\\n'"});
  ASSERT_EQ(ok.lines.size(), 3u);
  EXPECT_EQ(ok.lines[0], std::string(kMaxChildLine, 'a'));
  EXPECT_EQ(ok.lines[1], "next");

  Outcome too_long =
      run({"/bin/sh", "-c", "printf 'short\\n'; head -c " + over + " /dev/zero | tr '\\0' a"});
  EXPECT_EQ(too_long.lines, (std::vector<std::string>{"short", "<error: line too long>"}));
}

TEST_P(AsyncChildTest, StartFailureGivesTheSystemText) {
  Outcome o = run({"/nonexistent/program"});
  EXPECT_EQ(o.lines,
            (std::vector<std::string>{"<start error: No such file or directory (os error 2)>"}));
}

// The follower's stop sequence on a child that would run on: close the pipe, kill, wait.
TEST_P(AsyncChildTest, KillsARunningChild) {
  // (Argument vectors come in as parameters: GCC 12 cannot build an initializer list inside
  // a coroutine.)
  auto r = rt_->block_on([](Argv argv, ExitWatch watch) -> asio::awaitable<std::string> {
    auto ex = co_await asio::this_coro::executor;
    auto child = co_await AsyncChild::start(ex, argv, watch);
    if (!child) co_return "start: " + child.error();
    LineResult line = co_await child->read_line();
    if (!line || !*line || **line != "ready") co_return std::string("no ready line");
    child->close_stdout();
    LineResult after = co_await child->read_line();
    if (!after || *after)
      co_return std::string("reading after close_stdout gave more than the end");
    if (auto k = child->kill(); !k) co_return "kill: " + k.error();
    auto status = co_await child->wait();
    if (!status) co_return "wait: " + status.error();
    if (status->signal != SIGKILL) co_return "ended by signal " + std::to_string(status->signal);
    // Once reaped: killing again counts as done, waiting again gives the same status.
    if (!child->kill()) co_return std::string("second kill failed");
    auto again = co_await child->wait();
    if (!again || again->signal != SIGKILL) co_return std::string("second wait differs");
    co_return std::string("ok");
  }({"/bin/sh", "-c", "echo ready; exec sleep 1000"}, GetParam()));
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, "ok");
}

// Killing a child that has already exited (not yet reaped) succeeds, and its own status
// stands.
TEST_P(AsyncChildTest, KillAfterExitKeepsTheExitStatus) {
  auto r = rt_->block_on([](Argv argv, ExitWatch watch) -> asio::awaitable<std::string> {
    auto ex = co_await asio::this_coro::executor;
    auto child = co_await AsyncChild::start(ex, argv, watch);
    if (!child) co_return "start: " + child.error();
    LineResult line = co_await child->read_line();  // the end: the child has closed its output
    if (!line || *line) co_return std::string("expected the end");
    auto status = co_await child->wait();
    if (!status) co_return "wait: " + status.error();
    if (!child->kill()) co_return std::string("kill after exit failed");
    co_return "code " + std::to_string(status->code);
  }({"/bin/sh", "-c", "exit 5"}, GetParam()));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, "code 5");
}

// Several children at once on a small runtime: waiting for them holds no thread.
TEST_P(AsyncChildTest, ManyChildrenAtOnce) {
  auto rt = Runtime::build({.worker_threads = 1, .blocking_threads = 1});
  ASSERT_TRUE(rt.has_value());
  std::atomic<int> done = 0, good = 0;
  for (int i = 0; i < 16; ++i) {
    std::string n = std::to_string(i);
    (*rt)->spawn([](Argv argv, std::vector<std::string> want, int code, ExitWatch watch,
                    std::atomic<int>& done, std::atomic<int>& good) -> asio::awaitable<void> {
      Outcome o = co_await read_all(argv, watch);
      if (o.lines == want && o.status && o.status->code == code) ++good;
      ++done;
    }({"/bin/sh", "-c", "echo " + n + "; exit " + n}, {n, "<end>"}, i, GetParam(), done, good));
  }
  ASSERT_TRUE(qmh::testing::wait_until([&] { return done == 16; }))
      << done << " of 16 children finished";
  EXPECT_EQ(good.load(), 16);
}

INSTANTIATE_TEST_SUITE_P(AsyncChild, AsyncChildTest,
                         ::testing::Values(ExitWatch::pidfd, ExitWatch::poll),
                         [](const auto& info) {
                           return std::string(info.param == ExitWatch::pidfd ? "Pidfd" : "Poll");
                         });

}  // namespace
}  // namespace qmh::runtime

#endif
