// The spawner: a start waits there, not on a worker; and a child's death signal follows the
// spawner thread, which lives as long as the runtime, not the thread of the task that asked.
#include <gtest/gtest.h>

#ifdef _WIN32

TEST(Spawner, NeedsPosixPrograms) { GTEST_SKIP() << "its children are POSIX programs and the death signal is POSIX's"; }

#else

#include <csignal>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "runtime/async_child.h"
#include "runtime/runtime.h"
#include "runtime/spawner.h"
#include "wait.h"

namespace qmh::runtime {
namespace {

using namespace std::chrono_literals;
using Argv = std::vector<std::string>;
using qmh::testing::wait_until;

// Holds the spawner thread until opened. The wait's bound only ends a failed test.
class Gate {
 public:
  int hold() {
    std::unique_lock lock(m_);
    held_ = true;
    cv_.notify_all();
    cv_.wait_for(lock, 60s, [&] { return open_; });
    return 0;
  }
  void open() {
    std::lock_guard lock(m_);
    open_ = true;
    cv_.notify_all();
  }
  bool held() {
    std::lock_guard lock(m_);
    return held_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool held_ = false, open_ = false;
};

std::unique_ptr<Runtime> build(RuntimeOptions options) {
  auto rt = Runtime::build(options);
  EXPECT_TRUE(rt.has_value()) << rt.error();
  return rt ? std::move(*rt) : nullptr;
}

// With the one worker free while a start waits on the spawner, tasks go on.
TEST(Spawner, AStartHoldsNoWorker) {
  auto rt = build({.worker_threads = 1});
  ASSERT_TRUE(rt);
  Gate gate;
  rt->spawn([](Gate& gate) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    (void)co_await spawner_of(ex).run([&gate] { return gate.hold(); });
  }(gate));
  ASSERT_TRUE(wait_until([&] { return gate.held(); })) << "the spawner never ran the hold";

  std::atomic<bool> started = false;
  std::string line;
  rt->spawn([](Argv argv, std::atomic<bool>& started, std::string& line) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto child = co_await AsyncChild::start(ex, std::move(argv));
    if (!child) {
      line = "start: " + child.error();
    } else {
      auto got = co_await child->read_line();
      line = got && *got ? **got : std::string("no line");
      (void)co_await child->wait();
    }
    started = true;
  }({"/bin/sh", "-c", "echo started"}, started, line));

  // The start is queued behind the hold; the worker still runs a task to its end.
  auto r = rt->block_on([]() -> asio::awaitable<int> {
    co_await sleep_for(1ms);
    co_return 7;
  }());
  EXPECT_EQ(r.value_or(0), 7);
  EXPECT_FALSE(started);

  gate.open();
  ASSERT_TRUE(wait_until([&] { return started.load(); })) << "the child never started";
  EXPECT_EQ(line, "started");
}

// A child asked for by a task on a thread that then ends lives on; it dies with the runtime
// (its spawner), by the death signal.
TEST(Spawner, TheDeathSignalFollowsTheSpawner) {
  platform::set_children_die_with_host(true);
  auto rt = build({.worker_threads = 1});
  ASSERT_TRUE(rt);
  std::optional<platform::Child> child;
  std::string error;
  {
    asio::io_context short_lived;
    asio::co_spawn(short_lived,
                   [](Spawner& spawner, Argv argv, std::optional<platform::Child>& child,
                      std::string& error) -> asio::awaitable<void> {
                     platform::SpawnOptions options;
                     options.stdout_mode = platform::Stdio::pipe;
                     auto started = co_await spawner.spawn(std::move(argv), options);
                     if (started) child.emplace(std::move(*started));
                     else error = started.error();
                   }(spawner_of(rt->executor()), {"sleep", "1000"}, child, error),
                   asio::detached);
    std::thread([&] { short_lived.run(); }).join();
  }
  platform::set_children_die_with_host(false);
  ASSERT_TRUE(child) << error;

  auto still = child->try_wait();
  ASSERT_TRUE(still.has_value()) << still.error();
  EXPECT_FALSE(still->has_value()) << "the child ended with the thread of the task";

  rt->shutdown();
  std::optional<platform::ExitStatus> status;
  ASSERT_TRUE(wait_until([&] {
    auto reaped = child->try_wait();
    if (reaped && *reaped) status = **reaped;
    return status.has_value();
  })) << "the child outlived the runtime's spawner";
  EXPECT_EQ(status->signal, SIGKILL);
}

}  // namespace
}  // namespace qmh::runtime

#endif
