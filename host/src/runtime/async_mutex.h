// A mutual-exclusion lock for tasks: a task that waits for it is suspended and gives its
// thread back to the runtime; no worker thread ever blocks on it. Waiters get the lock in the
// order in which they asked for it (FIFO): unlock hands it straight to the first waiter, so
// no later task can overtake. Safe to use from any number of threads.
//
// The mutex must outlive every Guard and every pending lock(). Not recursive: a task that
// asks again while holding it waits forever.
#pragma once

#include <asio.hpp>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace qmh::runtime {

class AsyncMutex {
 public:
  // Holds the lock; releases it when destroyed. Move-only.
  class Guard {
   public:
    Guard(Guard&& o) noexcept : mutex_(std::exchange(o.mutex_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { unlock(); }
    // Releases the lock early; the destructor then does nothing.
    void unlock();

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* m) : mutex_(m) {}
    AsyncMutex* mutex_;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Awaitable: completes once the calling task holds the lock.
  asio::awaitable<Guard> lock();
  // The lock when it is free and nobody waits for it; nothing otherwise.
  std::optional<Guard> try_lock();

 private:
  struct Waiter;
  void release();  // passes the lock on; called with state_ held

  std::mutex state_;
  bool locked_ = false;
  std::deque<Waiter*> waiters_;  // in arrival order
};

}  // namespace qmh::runtime
