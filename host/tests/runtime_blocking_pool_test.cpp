// The blocking pool: it grows while every thread is busy, never past its most, and falls
// back to its kept threads once idle.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "runtime/blocking_pool.h"
#include "wait.h"

namespace qmh::runtime {
namespace {

using namespace std::chrono_literals;
using qmh::testing::wait_until;

// Jobs that hold their thread until the test opens the gate. The wait's bound only ends a
// test that has already failed.
class Gate {
 public:
  void pass() {
    std::unique_lock lock(m_);
    ++inside_;
    cv_.notify_all();
    cv_.wait_for(lock, 60s, [&] { return open_; });
  }
  void open() {
    std::lock_guard lock(m_);
    open_ = true;
    cv_.notify_all();
  }
  int inside() {
    std::lock_guard lock(m_);
    return inside_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int inside_ = 0;
  bool open_ = false;
};

std::unique_ptr<BlockingPool> start(BlockingLimits limits) {
  auto pool = BlockingPool::start(limits);
  EXPECT_TRUE(pool.has_value()) << pool.error();
  return pool ? std::move(*pool) : nullptr;
}

TEST(BlockingPool, GrowsWhileEveryThreadIsBusyUpToItsMostThenShrinks) {
  auto pool = start({.kept = 2, .most = 6, .keep_alive = 20ms});
  ASSERT_TRUE(pool);
  EXPECT_EQ(pool->counts().threads, 2u);

  Gate gate;
  for (int i = 0; i < 6; ++i) pool->post([&gate] { gate.pass(); });
  ASSERT_TRUE(wait_until([&] { return gate.inside() == 6; }))
      << gate.inside() << " of 6 held jobs running at once";
  EXPECT_EQ(pool->counts().threads, 6u);

  // One more waits for a thread: the pool is at its most.
  std::atomic<bool> ran = false;
  pool->post([&ran] { ran = true; });
  BlockingPool::Counts full = pool->counts();
  EXPECT_EQ(full.threads, 6u);
  EXPECT_EQ(full.waiting, 1u);
  EXPECT_FALSE(ran);

  gate.open();
  ASSERT_TRUE(wait_until([&] { return ran.load(); })) << "the waiting job never ran";
  ASSERT_TRUE(wait_until([&] { return pool->counts().threads == 2; }))
      << pool->counts().threads << " threads left once idle, 2 kept";

  // And grows again.
  Gate second;
  for (int i = 0; i < 4; ++i) pool->post([&second] { second.pass(); });
  ASSERT_TRUE(wait_until([&] { return second.inside() == 4; }))
      << second.inside() << " of 4 held jobs running at once after shrinking";
  second.open();
}

// Work handed over one job at a time goes to the idle thread; none is added for it.
TEST(BlockingPool, AnIdleThreadTakesTheWorkBeforeOneIsAdded) {
  auto pool = start({.kept = 1, .most = 8, .keep_alive = 60s});
  ASSERT_TRUE(pool);
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(wait_until([&] { return pool->counts().idle == 1; }));
    std::atomic<bool> done = false;
    pool->post([&done] { done = true; });
    ASSERT_TRUE(wait_until([&] { return done.load(); }));
  }
  EXPECT_EQ(pool->counts().threads, 1u);
}

// stop() waits for the running job and destroys the others unrun; one posted after the stop
// is never run and goes with the pool.
TEST(BlockingPool, StopWaitsForRunningJobsAndDropsTheRest) {
  auto pool = start({.kept = 1, .most = 1, .keep_alive = 60s});
  ASSERT_TRUE(pool);
  Gate gate;
  std::atomic<bool> finished = false;
  pool->post([&] {
    gate.pass();
    finished = true;
  });
  ASSERT_TRUE(wait_until([&] { return gate.inside() == 1; }));
  auto queued = std::make_shared<int>(0);
  std::atomic<int> ran = 0;
  pool->post([&ran, held = queued] { ++ran; });
  std::thread opener([&] {
    // Let stop() find the job running, then free it.
    wait_until([&] { return queued.use_count() == 1; });
    gate.open();
  });
  pool->stop();
  opener.join();
  EXPECT_TRUE(finished);
  EXPECT_EQ(queued.use_count(), 1) << "the queued job was not destroyed";

  auto late = std::make_shared<int>(0);
  pool->post([&ran, held = late] { ++ran; });
  EXPECT_EQ(late.use_count(), 2);  // kept, not run
  pool.reset();
  EXPECT_EQ(late.use_count(), 1);
  EXPECT_EQ(ran.load(), 0);
}

}  // namespace
}  // namespace qmh::runtime
