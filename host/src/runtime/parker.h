// Internal to runtime/: how a coroutine waits for another thread's signal without holding a
// thread. The AsyncMutex and the broadcast channel build their queues of waiting tasks on it.
//
// A Parker lives in the waiting coroutine's frame and belongs to one owner, whose std::mutex
// guards it: the decision to park, the registration in the owner's queue and every wake()
// happen under that mutex, so a wake-up can never be lost. The wait is an asio timer that
// never expires and is cancelled to wake, so the suspended coroutine is held by the
// io_context, not by the owner: a runtime that shuts down destroys it like any other pending
// operation, and no ownership cycle through the owner's queue can keep it alive.
#pragma once

#include <asio.hpp>
#include <mutex>
#include <system_error>
#include <utility>

namespace qmh::runtime::detail {

class Parker {
 public:
  Parker(const asio::any_io_executor& ex, std::mutex& owner_mutex)
      : owner_mutex_(owner_mutex), timer_(ex, asio::steady_timer::time_point::max()) {}
  Parker(const Parker&) = delete;
  Parker& operator=(const Parker&) = delete;

  // The waker may still be inside wake() when the woken coroutine runs; taking the owner's
  // mutex here waits for it to leave before the timer goes.
  ~Parker() { std::lock_guard lock(owner_mutex_); }

  // Suspends until wake(), unless `park()` (called under the owner's mutex) returns false,
  // in which case the coroutine resumes at once. `park` registers this Parker with the owner
  // when it returns true.
  template <class ShouldPark>
  asio::awaitable<void> wait(ShouldPark park) {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [this, park = std::move(park)](auto handler) mutable {
          std::unique_lock lock(owner_mutex_);
          if (!park()) {
            lock.unlock();
            asio::post(std::move(handler));
            return;
          }
          auto ex = asio::get_associated_executor(handler, timer_.get_executor());
          timer_.async_wait(asio::bind_executor(
              ex,
              [handler = std::move(handler)](std::error_code) mutable { std::move(handler)(); }));
        },
        asio::use_awaitable);
  }

  // Resumes the parked coroutine on its own executor. Call under the owner's mutex, once.
  void wake() { timer_.cancel(); }

 private:
  std::mutex& owner_mutex_;
  asio::steady_timer timer_;
};

}  // namespace qmh::runtime::detail
