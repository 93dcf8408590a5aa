#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "runtime/event.h"
#include "runtime/runtime.h"
#include "wait.h"

namespace qmh::runtime {
namespace {

using qmh::testing::wait_until;

// A set from another thread, before or while the task waits, is never lost; a set event
// stays set.
TEST(Event, WakesItsTaskWhetherSetBeforeOrDuringTheWait) {
  auto rt = Runtime::build({.worker_threads = 2});
  ASSERT_TRUE(rt.has_value()) << rt.error();
  constexpr int kEvents = 200;
  std::vector<Event> events(kEvents);
  std::atomic<int> woken = 0;
  for (int i = 0; i < kEvents; ++i) {
    if (i % 2 == 0) events[i].set();
    (*rt)->spawn([](Event e, std::atomic<int>& woken) -> asio::awaitable<void> {
      co_await e.wait();
      ++woken;
    }(events[i], woken));
  }
  std::thread setter([&] {
    for (int i = 1; i < kEvents; i += 2) events[i].set();
  });
  setter.join();
  ASSERT_TRUE(wait_until([&] { return woken == kEvents; })) << woken << " of " << kEvents << " woken";
  EXPECT_TRUE(events[1].is_set());
  events[1].set();  // again: nothing to wake
  auto again = (*rt)->block_on(events[1].wait());
  EXPECT_TRUE(again.has_value());
}

// A task parked on an event when the runtime shuts down is destroyed without leaks, and a
// later set, which outlives the task, wakes nothing.
TEST(Event, ShutdownWithAParkedTask) {
  Event e;
  {
    auto rt = Runtime::build({.worker_threads = 1});
    ASSERT_TRUE(rt.has_value());
    (*rt)->spawn([](Event e) -> asio::awaitable<void> { co_await e.wait(); }(e));
    (*rt)->block_on(sleep_for(std::chrono::milliseconds(5)));
  }
  EXPECT_FALSE(e.is_set());
  e.set();
  EXPECT_TRUE(e.is_set());
}

}  // namespace
}  // namespace qmh::runtime
