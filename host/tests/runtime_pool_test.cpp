// The runtime itself: worker threads, block_on, the blocking pool, timers.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <thread>

#include "runtime/runtime.h"
#include "wait.h"

namespace qmh::runtime {
namespace {

using namespace std::chrono_literals;

std::unique_ptr<Runtime> build(RuntimeOptions options = {}) {
  auto rt = Runtime::build(options);
  EXPECT_TRUE(rt.has_value()) << rt.error();
  return rt ? std::move(*rt) : nullptr;
}

// A flag one thread sets and another waits for. The wait's bound only ends a test that has
// already failed; a passing test never waits for it.
class Flag {
 public:
  void set() {
    std::lock_guard lock(m_);
    set_ = true;
    cv_.notify_all();
  }
  bool wait() {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, 30s, [&] { return set_; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool set_ = false;
};

TEST(Runtime, BlockOnGivesTheTaskResult) {
  auto rt = build({.worker_threads = 2});
  auto r = rt->block_on([]() -> asio::awaitable<int> {
    co_await sleep_for(0ms);
    co_await sleep_for(1ms);
    co_return 42;
  }());
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, 42);
  EXPECT_TRUE(rt->block_on([]() -> asio::awaitable<void> { co_return; }()).has_value());
}

TEST(Runtime, BlockOnReportsAnExceptionAsText) {
  auto rt = build({.worker_threads = 1});
  auto r = rt->block_on([]() -> asio::awaitable<int> {
    throw std::runtime_error("bind failed");
    co_return 0;
  }());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(
      std::regex_match(r.error(), std::regex(R"(task \d+ panicked with message "bind failed")")))
      << r.error();
}

// The blocking function runs off the worker threads, and the task resumes on a worker.
TEST(Runtime, RunBlockingRunsOffTheWorkersAndResumesOnOne) {
  auto rt = build({.worker_threads = 2, .blocking_threads = 2});
  struct Seen {
    std::thread::id before, in_fn, after;
    bool after_on_worker = false;
  } seen;
  auto r = rt->block_on([](Runtime& rt, Seen& seen) -> asio::awaitable<std::string> {
    seen.before = std::this_thread::get_id();
    auto v = co_await rt.run_blocking([&seen] {
      seen.in_fn = std::this_thread::get_id();
      return std::string("done");
    });
    seen.after = std::this_thread::get_id();
    seen.after_on_worker = rt.io().get_executor().running_in_this_thread();
    co_return v.value_or("failed: " + v.error());
  }(*rt, seen));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, "done");
  EXPECT_NE(seen.in_fn, seen.before);
  EXPECT_NE(seen.in_fn, seen.after);
  EXPECT_TRUE(seen.after_on_worker);
}

// With one worker, a blocking function that waits for a task proves the worker stays free.
TEST(Runtime, BlockingFunctionDoesNotHoldAWorker) {
  auto rt = build({.worker_threads = 1, .blocking_threads = 1});
  Flag from_task;
  auto r = rt->block_on([](Runtime& rt, Flag& flag) -> asio::awaitable<bool> {
    rt.spawn([](Flag& flag) -> asio::awaitable<void> {
      co_await sleep_for(1ms);
      flag.set();
    }(flag));
    auto waited = co_await rt.run_blocking([&flag] { return flag.wait(); });
    co_return waited.value_or(false);
  }(*rt, from_task));
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(*r);
}

// Blocking functions run side by side, up to the pool's size: each of four waits until all
// four have started.
TEST(Runtime, BlockingFunctionsRunConcurrently) {
  auto rt = build({.worker_threads = 2, .blocking_threads = 4});
  struct Meeting {
    std::mutex m;
    std::condition_variable cv;
    int arrived = 0;
    bool all_met() {
      std::unique_lock lock(m);
      ++arrived;
      cv.notify_all();
      return cv.wait_for(lock, 30s, [&] { return arrived == 4; });
    }
  } meeting;
  std::atomic<int> met = 0, finished = 0;
  for (int i = 0; i < 4; ++i) {
    rt->spawn([](Runtime& rt, Meeting& m, std::atomic<int>& met,
                 std::atomic<int>& finished) -> asio::awaitable<void> {
      auto ok = co_await rt.run_blocking([&m] { return m.all_met(); });
      if (ok.value_or(false)) ++met;
      ++finished;
    }(*rt, meeting, met, finished));
  }
  auto r = rt->block_on([](std::atomic<int>& finished) -> asio::awaitable<void> {
    while (finished < 4) co_await sleep_for(1ms);
  }(finished));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(met.load(), 4);
}

// Blocking calls that hang past the kept threads hold a thread each; a call after them
// still runs at once.
TEST(Runtime, HungBlockingCallsLeaveAThreadForTheNext) {
  auto rt = build({.worker_threads = 1, .blocking_threads = 2, .max_blocking_threads = 64});
  struct Hang {
    std::mutex m;
    std::condition_variable cv;
    int inside = 0;
    bool released = false;
    void hold() {
      std::unique_lock lock(m);
      ++inside;
      cv.notify_all();
      cv.wait_for(lock, 60s, [&] { return released; });
    }
    void release() {
      std::lock_guard lock(m);
      released = true;
      cv.notify_all();
    }
    int count() {
      std::lock_guard lock(m);
      return inside;
    }
  } hang;
  std::atomic<int> ended = 0;
  for (int i = 0; i < 24; ++i)
    rt->spawn([](Runtime& rt, Hang& hang, std::atomic<int>& ended) -> asio::awaitable<void> {
      (void)co_await rt.run_blocking([&hang] { hang.hold(); });
      ++ended;
    }(*rt, hang, ended));
  ASSERT_TRUE(qmh::testing::wait_until([&] { return hang.count() == 24; }))
      << hang.count() << " of 24 hung calls running";
  auto r = rt->block_on([](Runtime& rt) -> asio::awaitable<std::string> {
    auto v = co_await rt.run_blocking([] { return std::string("pong"); });
    co_return v.value_or(v.error());
  }(*rt));
  EXPECT_EQ(r.value_or(r.error()), "pong");
  hang.release();
  ASSERT_TRUE(qmh::testing::wait_until([&] { return ended == 24; }));
}

TEST(Runtime, RunBlockingTurnsExceptionsIntoTaskFailures) {
  auto rt = build({.worker_threads = 1, .blocking_threads = 1});
  auto r = rt->block_on([](Runtime& rt) -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    auto a = co_await rt.run_blocking([]() -> int { throw std::runtime_error("no \"store\""); });
    out.push_back(a ? "value" : a.error());
    auto b = co_await rt.run_blocking([] { throw 7; });
    out.push_back(b ? "value" : b.error());
    auto c = co_await rt.run_blocking([] {});
    out.push_back(c ? "value" : c.error());
    co_return out;
  }(*rt));
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->size(), 3u);
  EXPECT_TRUE(
      std::regex_match((*r)[0], std::regex(R"(task \d+ panicked with message "no \\"store\\"")")))
      << (*r)[0];
  EXPECT_TRUE(std::regex_match((*r)[1], std::regex(R"(task \d+ panicked)"))) << (*r)[1];
  EXPECT_EQ((*r)[2], "value");
}

TEST(Runtime, TaskFailureTextQuotesTheMessage) {
  struct Case {
    std::string what, quoted;
  };
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"a \"b\" \\c", R"("a \"b\" \\c")"},
      {"bad \xff utf-8", "\"bad \xef\xbf\xbd utf-8\""},
      {"", "\"\""},
  };
  for (const Case& c : cases) {
    auto text = task_failure_text(9, std::make_exception_ptr(std::runtime_error(c.what)));
    EXPECT_EQ(text, "task 9 panicked with message " + c.quoted);
  }
  EXPECT_EQ(task_failure_text(3, std::make_exception_ptr(42)), "task 3 panicked");
}

TEST(Runtime, TaskIdsAreDistinct) {
  auto rt = build({.worker_threads = 1, .blocking_threads = 1});
  auto r = rt->block_on([](Runtime& rt) -> asio::awaitable<bool> {
    auto a = co_await rt.run_blocking([]() -> int { throw std::runtime_error("x"); });
    auto b = co_await rt.run_blocking([]() -> int { throw std::runtime_error("x"); });
    co_return a.error() != b.error();
  }(*rt));
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(*r);
}

// Shutdown joins every thread even with tasks parked on long timers; a second shutdown and
// the destructor then do nothing.
TEST(Runtime, ShutdownEndsSuspendedTasks) {
  auto rt = build({.worker_threads = 2});
  for (int i = 0; i < 4; ++i) rt->spawn(sleep_for(24h));
  rt->shutdown();
  rt->shutdown();
  auto r = rt->block_on([]() -> asio::awaitable<int> { co_return 1; }());
  EXPECT_FALSE(r.has_value());
}

}  // namespace
}  // namespace qmh::runtime
