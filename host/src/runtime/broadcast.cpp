#include "runtime/broadcast.h"

#include <algorithm>
#include <deque>
#include <mutex>
#include <vector>

#include "runtime/parker.h"

namespace qmh::runtime {
namespace detail {

// The shared ring of one channel. Lines carry sequence numbers: the held ones are
// [first, end()); a receiver's next_ is the number of the line it reads next.
struct BroadcastState {
  struct Slot {
    std::string line;
    std::size_t unread;  // receivers that have yet to read it
  };
  // A recv() parked until the next send or the close.
  struct Waiter {
    Waiter(BroadcastState& s, const asio::any_io_executor& ex) : state(s), parker(ex, s.mutex) {}
    ~Waiter() {
      std::lock_guard lock(state.mutex);
      if (queued) std::erase(state.waiters, this);
    }
    BroadcastState& state;
    bool queued = false;
    Parker parker;
  };

  explicit BroadcastState(std::size_t cap) : capacity(std::max<std::size_t>(cap, 1)) {}

  std::uint64_t end() const { return first + slots.size(); }

  // Lines that every receiver has read are freed. They always form a prefix: a receiver
  // reads in order and is counted in every line sent after it was made.
  void drop_read_prefix() {
    while (!slots.empty() && slots.front().unread == 0) {
      slots.pop_front();
      ++first;
    }
  }

  void wake_all() {
    for (Waiter* w : waiters) {
      w->queued = false;
      w->parker.wake();
    }
    waiters.clear();
  }

  // What the receiver at `next` gets now, if anything; advances `next`.
  std::optional<Received> take(std::uint64_t& next) {
    if (next < first) {
      Lagged lag{first - next};
      next = first;
      return lag;
    }
    if (next < end()) {
      Slot& slot = slots[next - first];
      ++next;
      std::string line = --slot.unread == 0 ? std::move(slot.line) : slot.line;
      drop_read_prefix();
      return line;
    }
    if (senders == 0) return Closed{};
    return std::nullopt;
  }

  std::mutex mutex;
  const std::size_t capacity;
  std::deque<Slot> slots;
  std::uint64_t first = 0;
  std::size_t senders = 1;
  std::size_t receivers = 1;
  std::vector<Waiter*> waiters;
};

}  // namespace detail

std::pair<BroadcastSender, BroadcastReceiver> make_broadcast(std::size_t capacity) {
  auto state = std::make_shared<detail::BroadcastState>(capacity);
  return {BroadcastSender(state), BroadcastReceiver(state, 0)};
}

BroadcastSender::BroadcastSender(const BroadcastSender& o) : state_(o.state_) {
  if (state_) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
}

BroadcastSender& BroadcastSender::operator=(const BroadcastSender& o) {
  if (this != &o) *this = BroadcastSender(o);
  return *this;
}

BroadcastSender& BroadcastSender::operator=(BroadcastSender&& o) noexcept {
  if (this != &o) {
    reset();
    state_ = std::move(o.state_);
  }
  return *this;
}

void BroadcastSender::reset() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    if (--state_->senders == 0) state_->wake_all();
  }
  state_.reset();
}

std::expected<void, Unsent> BroadcastSender::send(std::string line) const {
  if (!state_) return std::unexpected(Unsent{std::move(line)});
  detail::BroadcastState& s = *state_;
  std::lock_guard lock(s.mutex);
  if (s.receivers == 0) return std::unexpected(Unsent{std::move(line)});
  s.slots.push_back({std::move(line), s.receivers});
  if (s.slots.size() > s.capacity) {
    s.slots.pop_front();
    ++s.first;
  }
  s.wake_all();
  return {};
}

BroadcastReceiver BroadcastSender::subscribe() const {
  if (!state_) return BroadcastReceiver(nullptr, 0);
  std::lock_guard lock(state_->mutex);
  ++state_->receivers;
  return BroadcastReceiver(state_, state_->end());
}

BroadcastReceiver& BroadcastReceiver::operator=(BroadcastReceiver&& o) noexcept {
  if (this != &o) {
    reset();
    state_ = std::move(o.state_);
    next_ = o.next_;
  }
  return *this;
}

void BroadcastReceiver::reset() {
  if (!state_) return;
  {
    detail::BroadcastState& s = *state_;
    std::lock_guard lock(s.mutex);
    for (std::uint64_t seq = std::max(next_, s.first); seq < s.end(); ++seq)
      --s.slots[seq - s.first].unread;
    s.drop_read_prefix();
    --s.receivers;
  }
  state_.reset();
}

std::optional<Received> BroadcastReceiver::try_recv() {
  if (!state_) return Closed{};
  std::lock_guard lock(state_->mutex);
  return state_->take(next_);
}

asio::awaitable<Received> BroadcastReceiver::recv() {
  for (;;) {
    if (auto got = try_recv()) co_return std::move(*got);
    detail::BroadcastState& s = *state_;
    std::optional<Received> got;
    {
      detail::BroadcastState::Waiter waiter(s, co_await asio::this_coro::executor);
      co_await waiter.parker.wait([&] {
        got = s.take(next_);
        if (got) return false;
        s.waiters.push_back(&waiter);
        waiter.queued = true;
        return true;
      });
    }
    if (got) co_return std::move(*got);
  }
}

}  // namespace qmh::runtime
