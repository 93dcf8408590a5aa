#include "runtime/event.h"

#include <mutex>

#include "runtime/parker.h"

namespace qmh::runtime {

struct Event::State {
  std::mutex mutex;
  bool set = false;
  detail::Parker* parked = nullptr;  // the waiting task's, while it waits
};

// The wait of one task; a frame destroyed while it waits (the runtime shut down) takes its
// Parker out of the state first.
struct Event::Waiter {
  Waiter(const std::shared_ptr<State>& s, const asio::any_io_executor& ex)
      : state(s), parker(ex, s->mutex) {}
  ~Waiter() {
    std::lock_guard lock(state->mutex);
    if (state->parked == &parker) state->parked = nullptr;
  }
  std::shared_ptr<State> state;
  detail::Parker parker;
};

Event::Event() : state_(std::make_shared<State>()) {}

void Event::set() const {
  std::lock_guard lock(state_->mutex);
  state_->set = true;
  if (auto* p = std::exchange(state_->parked, nullptr)) p->wake();
}

bool Event::is_set() const {
  std::lock_guard lock(state_->mutex);
  return state_->set;
}

asio::awaitable<void> Event::wait() const {
  Waiter waiter(state_, co_await asio::this_coro::executor);
  co_await waiter.parker.wait([&] {
    if (state_->set) return false;
    state_->parked = &waiter.parker;
    return true;
  });
}

}  // namespace qmh::runtime
