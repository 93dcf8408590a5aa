#include "runtime/async_mutex.h"

#include <algorithm>

#include "runtime/parker.h"

namespace qmh::runtime {

// One task waiting in lock(); lives in its coroutine frame.
struct AsyncMutex::Waiter {
  Waiter(AsyncMutex& m, const asio::any_io_executor& ex) : mutex(m), parker(ex, m.state_) {}

  // A frame destroyed while waiting (the runtime shut down) leaves the queue; one destroyed
  // after the lock was handed to it passes the lock on.
  ~Waiter() {
    std::lock_guard lock(mutex.state_);
    if (owns && !taken) {
      mutex.release();
    } else if (!owns) {
      auto it = std::find(mutex.waiters_.begin(), mutex.waiters_.end(), this);
      if (it != mutex.waiters_.end()) mutex.waiters_.erase(it);
    }
  }

  AsyncMutex& mutex;
  bool owns = false;   // the lock is this waiter's
  bool taken = false;  // ... and has gone into a Guard
  detail::Parker parker;
};

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& o) noexcept {
  if (this != &o) {
    unlock();
    mutex_ = std::exchange(o.mutex_, nullptr);
  }
  return *this;
}

void AsyncMutex::Guard::unlock() {
  if (AsyncMutex* m = std::exchange(mutex_, nullptr)) {
    std::lock_guard lock(m->state_);
    m->release();
  }
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard lock(state_);
  if (locked_) return std::nullopt;
  locked_ = true;
  return Guard(this);
}

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  if (auto g = try_lock()) co_return std::move(*g);
  Waiter waiter(*this, co_await asio::this_coro::executor);
  co_await waiter.parker.wait([&] {
    if (!locked_) {
      locked_ = true;
      waiter.owns = true;
      return false;
    }
    waiters_.push_back(&waiter);
    return true;
  });
  waiter.taken = true;  // only this task touches it from here on
  co_return Guard(this);
}

void AsyncMutex::release() {
  if (waiters_.empty()) {
    locked_ = false;
    return;
  }
  Waiter* next = waiters_.front();
  waiters_.pop_front();
  next->owns = true;
  next->parker.wake();
}

}  // namespace qmh::runtime
