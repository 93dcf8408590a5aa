#include "link/frame_budget.h"

#include "link/context.h"

#include <system_error>
#include <utility>

namespace qmh::link {

// A reader waiting in the budget's queue; lives in the waiting coroutine's frame. The wait
// is a timer that expires at the frame's deadline and is cancelled by the grant, which is
// made under the budget's mutex, as is the registration; the waiter leaves the queue (and
// the timer goes) only under that mutex too, so no grant is lost and none reaches a waiter
// that is gone.
struct FrameBudget::Waiter {
  FrameAccount* account;
  std::size_t n;
  asio::steady_timer* timer;
  std::optional<bool> taken;  // set by the grant: taken while unproved or not
  std::list<Waiter*>::iterator at;
  bool queued = false;
};

std::shared_ptr<FrameBudget> default_frame_budget() { return FrameBudget::create(); }

std::shared_ptr<FrameBudget> FrameBudget::create(FrameBudgetLimits limits) {
  return std::shared_ptr<FrameBudget>(new FrameBudget(limits));
}

std::shared_ptr<FrameAccount> FrameBudget::account(std::function<bool()> proved) {
  return std::make_shared<FrameAccount>(shared_from_this(), std::move(proved));
}

FrameBudget::Usage FrameBudget::usage() const {
  std::lock_guard lock(mutex_);
  return Usage{total_, unproved_, waiters_.size()};
}

std::size_t FrameAccount::unproved_held() const {
  std::lock_guard lock(budget_->mutex_);
  return unproved_held_;
}

std::optional<bool> FrameBudget::try_take(FrameAccount& account, std::size_t n) {
  if (n > limits_.total - total_) return std::nullopt;
  const bool proved = account.proved_ && account.proved_();
  if (!proved) {
    if (n > limits_.unproved_total - unproved_) return std::nullopt;
    if (n > limits_.per_unproved - account.unproved_held_) return std::nullopt;
    unproved_ += n;
    account.unproved_held_ += n;
  }
  total_ += n;
  return !proved;
}

void FrameBudget::give_back(FrameAccount& account, std::size_t proved, std::size_t unproved) {
  if (proved + unproved == 0) return;
  std::lock_guard lock(mutex_);
  total_ -= proved + unproved;
  unproved_ -= unproved;
  account.unproved_held_ -= unproved;
  grant();
}

void FrameBudget::reconsider() {
  std::lock_guard lock(mutex_);
  grant();
}

void FrameBudget::grant() {
  for (auto it = waiters_.begin(); it != waiters_.end();) {
    Waiter& w = **it;
    auto taken = try_take(*w.account, w.n);
    if (!taken) {
      ++it;
      continue;
    }
    w.taken = taken;
    w.queued = false;
    it = waiters_.erase(it);
    w.timer->cancel();
  }
}

asio::awaitable<std::expected<void, IoError>> FrameHold::admit(std::uint32_t len,
                                                               std::size_t more) {
  FrameBudget& budget = *account_->budget_;
  if (len <= budget.limits_.small_frame || more == 0) co_return std::expected<void, IoError>{};
  const IoError timed_out{IoError::Kind::TimedOut, "read timed out"};

  asio::steady_timer timer(co_await asio::this_coro::executor, deadline_);
  FrameBudget::Waiter w{account_.get(), more, &timer, std::nullopt, {}, false};
  // Leaves the queue however the coroutine ends, its frame destroyed while waiting included.
  struct Leave {
    FrameBudget& budget;
    FrameBudget::Waiter& w;
    ~Leave() {
      std::lock_guard lock(budget.mutex_);
      if (w.queued) budget.waiters_.erase(w.at);
      w.queued = false;
    }
  } leave{budget, w};

  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [&](auto handler) {
        std::unique_lock lock(budget.mutex_);
        w.taken = budget.try_take(*account_, more);
        if (w.taken || std::chrono::steady_clock::now() >= deadline_) {
          lock.unlock();
          asio::post(std::move(handler));
          return;
        }
        w.at = budget.waiters_.insert(budget.waiters_.end(), &w);
        w.queued = true;
        auto ex = asio::get_associated_executor(handler, timer.get_executor());
        timer.async_wait(asio::bind_executor(
            ex, [handler = std::move(handler)](std::error_code) mutable { std::move(handler)(); }));
      },
      asio::use_awaitable);
  std::optional<bool> taken;
  {
    std::lock_guard lock(budget.mutex_);
    if (w.queued) budget.waiters_.erase(w.at);  // the deadline came first
    w.queued = false;
    taken = w.taken;
  }
  if (!taken) co_return std::unexpected(timed_out);
  (*taken ? unproved_ : proved_) += more;
  co_return std::expected<void, IoError>{};
}

void FrameHold::release() {
  const std::size_t p = std::exchange(proved_, 0), u = std::exchange(unproved_, 0);
  account_->budget_->give_back(*account_, p, u);
}

}  // namespace qmh::link
