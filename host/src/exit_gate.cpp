/*
 * Counts passes under one mutex: enter refuses after close, leave decrements and wakes waiters,
 * and close shuts the gate and waits for zero or the bound.
 */
#include "exit_gate.h"

namespace qmh {

std::optional<ExitGate::Pass> ExitGate::enter() {
  std::lock_guard guard(mu_);
  if (closed_) return std::nullopt;
  ++inside_;
  return Pass(this);
}

void ExitGate::leave() {
  {
    std::lock_guard guard(mu_);
    --inside_;
  }
  idle_.notify_all();
}

bool ExitGate::close(std::chrono::milliseconds bound) {
  std::unique_lock guard(mu_);
  closed_ = true;
  if (on_close) on_close(inside_);
  return idle_.wait_for(guard, bound, [&] { return inside_ == 0; });
}

}  // namespace qmh
