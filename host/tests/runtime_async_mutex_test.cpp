#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "runtime/async_mutex.h"
#include "runtime/runtime.h"
#include "wait.h"

namespace qmh::runtime {
namespace {

using qmh::testing::co_wait_until;
using qmh::testing::wait_until;

asio::awaitable<void> yield() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}


// Coroutine lambdas take what they use as parameters: captures would die with the closure.

// Many tasks on several threads, each taking the lock many times and yielding inside it:
// never two inside at once, and no increment lost.
TEST(AsyncMutex, ExcludesUnderContentionAcrossThreads) {
  auto rt = Runtime::build({.worker_threads = 4});
  ASSERT_TRUE(rt.has_value()) << rt.error();
  AsyncMutex mutex;
  constexpr int kTasks = 64, kRounds = 200;
  long counter = 0;  // guarded by `mutex` only
  std::atomic<int> inside = 0, overlaps = 0, done = 0;
  auto task = [](AsyncMutex& mutex, long& counter, std::atomic<int>& inside,
                 std::atomic<int>& overlaps, std::atomic<int>& done) -> asio::awaitable<void> {
    for (int i = 0; i < kRounds; ++i) {
      auto guard = co_await mutex.lock();
      if (inside.fetch_add(1) != 0) ++overlaps;
      long seen = counter;
      if (i % 4 == 0) co_await yield();  // let others queue up behind us
      counter = seen + 1;
      inside.fetch_sub(1);
    }
    ++done;
  };
  for (int t = 0; t < kTasks; ++t) (*rt)->spawn(task(mutex, counter, inside, overlaps, done));
  ASSERT_TRUE(wait_until([&] { return done == kTasks; }))
      << done << " of " << kTasks << " tasks finished";
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(counter, long{kTasks} * kRounds);
  EXPECT_TRUE(mutex.try_lock().has_value());
}

// On one worker thread the order of arrival is well defined: waiters get the lock in it,
// and a task arriving while others wait queues behind them even when the lock is free
// for a moment.
TEST(AsyncMutex, HandsTheLockOnInArrivalOrder) {
  auto rt = Runtime::build({.worker_threads = 1});
  ASSERT_TRUE(rt.has_value());
  AsyncMutex mutex;
  std::vector<int> order;
  std::atomic<int> done = 0;
  auto waiter = [](AsyncMutex& mutex, std::vector<int>& order, std::atomic<int>& done,
                   int i) -> asio::awaitable<void> {
    auto g = co_await mutex.lock();
    order.push_back(i);
    co_await yield();
    ++done;
  };
  auto r = (*rt)->block_on([](AsyncMutex& mutex, std::vector<int>& order, std::atomic<int>& done,
                              auto waiter) -> asio::awaitable<void> {
    auto guard = co_await mutex.lock();
    auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < 10; ++i) asio::co_spawn(ex, waiter(mutex, order, done, i), asio::detached);
    co_await yield();  // every task has started and is queued
    EXPECT_FALSE(mutex.try_lock().has_value());
    guard.unlock();
    EXPECT_FALSE(mutex.try_lock().has_value()) << "handed straight to the first waiter";
    EXPECT_TRUE(co_await co_wait_until([&] { return done == 10; }))
        << done << " of 10 waiters got the lock";
  }(mutex, order, done, waiter));
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

TEST(AsyncMutex, GuardReleasesOnceAndMovesOwnership) {
  AsyncMutex mutex;
  auto g = mutex.try_lock();
  ASSERT_TRUE(g.has_value());
  EXPECT_FALSE(mutex.try_lock().has_value());
  AsyncMutex::Guard moved = std::move(*g);
  g.reset();  // the moved-from guard releases nothing
  EXPECT_FALSE(mutex.try_lock().has_value());
  moved.unlock();
  moved.unlock();
  auto again = mutex.try_lock();
  EXPECT_TRUE(again.has_value());
}

// Tasks parked on the lock when the runtime shuts down are destroyed without leaks, and the
// lock is usable afterwards.
TEST(AsyncMutex, ShutdownWithParkedWaiters) {
  AsyncMutex mutex;
  auto held = mutex.try_lock();
  {
    auto rt = Runtime::build({.worker_threads = 2});
    ASSERT_TRUE(rt.has_value());
    for (int i = 0; i < 8; ++i)
      (*rt)->spawn(
          [](AsyncMutex& m) -> asio::awaitable<void> { auto g = co_await m.lock(); }(mutex));
    (*rt)->block_on(sleep_for(std::chrono::milliseconds(5)));
  }
  held.reset();
  EXPECT_TRUE(mutex.try_lock().has_value());
}

}  // namespace
}  // namespace qmh::runtime
