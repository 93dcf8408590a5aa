// Lets the process end only between pieces of work that must not be cut in half: each such
// piece runs inside a pass, and the exit closes the gate, which lets no new pass in and waits
// for the passes in progress, for a bounded time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

namespace qmh {

class ExitGate {
 public:
  class Pass;

  // A pass, or none once the gate is closed: the work is then not to begin at all.
  std::optional<Pass> enter();

  // Lets no pass in from now on and waits until the passes in progress have ended, or `bound`
  // has passed: whether they all ended. A second close waits in the same way.
  bool close(std::chrono::milliseconds bound);

  // For tests: called by close once the gate is shut, before it waits, with the number of
  // passes then in progress.
  std::function<void(std::size_t)> on_close;

 private:
  void leave();

  std::mutex mu_;
  std::condition_variable idle_;
  std::size_t inside_ = 0;
  bool closed_ = false;
};

// Held while the work runs; leaving (its destruction) may let a waiting close go on.
class ExitGate::Pass {
 public:
  Pass(Pass&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)) {}
  Pass& operator=(Pass&&) = delete;
  ~Pass() {
    if (gate_) gate_->leave();
  }

 private:
  friend class ExitGate;
  explicit Pass(ExitGate* gate) : gate_(gate) {}
  ExitGate* gate_;
};

}  // namespace qmh
