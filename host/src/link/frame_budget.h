// The memory that request frames not yet complete may hold, across every connection of the
// device link. A frame's buffer grows as its bytes arrive; before each growth the reader
// asks its connection's FrameAccount for the bytes. When they do not fit, the reader waits
// and reads nothing meanwhile, so the peer's data stays in the transport, whose flow control
// then stops the peer; it never closes the stream for it. A wait ends when enough is
// released, or at the frame's deadline ("read timed out"), which also frees what the frame
// held.
//
// What fits: all frames together at most `total`; the frames of connections not yet proved
// (no request on them has carried the pair token) at most `unproved_total`, which keeps the
// rest for proved connections, and one unproved connection's at most `per_unproved`, so a
// few strangers cannot take the whole of their share. Frames announced at `small_frame`
// bytes or less (pings, drains, most requests) are read without asking: a stream holds at
// most one, so a connection's small frames hold at most its stream limit times that, and a
// phone's ping is read even while strangers hold the budget.
//
// Waiters are granted in the order they came, skipping any that does not fit yet. Every
// member is safe to call from any thread.
#pragma once

#include <asio.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>

#include "io_error.h"

namespace qmh::link {

struct FrameBudgetLimits {
  std::size_t total = 64 * 1024 * 1024;
  std::size_t unproved_total = 48 * 1024 * 1024;
  std::size_t per_unproved = 2 * 1024 * 1024;
  std::size_t small_frame = 1024;
};

class FrameAccount;

class FrameBudget : public std::enable_shared_from_this<FrameBudget> {
 public:
  static std::shared_ptr<FrameBudget> create(FrameBudgetLimits limits = {});

  // One connection's account. `proved` tells whether the connection has proved itself; it
  // is asked under the budget's lock, so it must be quick and take no lock of its own.
  std::shared_ptr<FrameAccount> account(std::function<bool()> proved);

  const FrameBudgetLimits& limits() const { return limits_; }

  // Grants what fits to the waiters again: after a connection has proved itself, which may
  // let its waiting frames in.
  void reconsider();

  struct Usage {
    std::size_t total = 0;     // held by every frame
    std::size_t unproved = 0;  // of that, taken while unproved
    std::size_t waiting = 0;   // readers waiting for bytes
  };
  Usage usage() const;

 private:
  friend class FrameAccount;
  friend class FrameHold;
  explicit FrameBudget(FrameBudgetLimits limits) : limits_(limits) {}

  struct Waiter;
  // Under mutex_: takes n bytes for `account` when they fit; whether they were taken
  // while unproved, or nothing.
  std::optional<bool> try_take(FrameAccount& account, std::size_t n);
  void give_back(FrameAccount& account, std::size_t proved, std::size_t unproved);
  void grant();  // under mutex_

  const FrameBudgetLimits limits_;
  mutable std::mutex mutex_;
  std::size_t total_ = 0;
  std::size_t unproved_ = 0;
  std::list<Waiter*> waiters_;
};

class FrameAccount {
 public:
  FrameAccount(std::shared_ptr<FrameBudget> budget, std::function<bool()> proved)
      : budget_(std::move(budget)), proved_(std::move(proved)) {}
  FrameAccount(const FrameAccount&) = delete;
  FrameAccount& operator=(const FrameAccount&) = delete;

  const std::shared_ptr<FrameBudget>& budget() const { return budget_; }
  // Held while unproved, by this connection's frames.
  std::size_t unproved_held() const;

 private:
  friend class FrameBudget;
  friend class FrameHold;
  std::shared_ptr<FrameBudget> budget_;
  std::function<bool()> proved_;
  std::size_t unproved_held_ = 0;  // under the budget's mutex
};

// What one frame holds, from its first growth until the hold is destroyed, which gives it
// all back. It meets read_frame_payload's admission: admit(len, more) before each growth
// by `more` bytes of a frame of `len` bytes.
class FrameHold {
 public:
  FrameHold(std::shared_ptr<FrameAccount> account, std::chrono::steady_clock::time_point deadline)
      : account_(std::move(account)), deadline_(deadline) {}
  FrameHold(const FrameHold&) = delete;
  FrameHold& operator=(const FrameHold&) = delete;
  ~FrameHold() { release(); }

  // Waits until `more` bytes fit; TimedOut ("read timed out") once the deadline passes
  // first. Frames of at most the small size pass at once, holding nothing.
  asio::awaitable<std::expected<void, IoError>> admit(std::uint32_t len, std::size_t more);
  // Gives back everything held.
  void release();
  std::size_t held() const { return proved_ + unproved_; }

 private:
  std::shared_ptr<FrameAccount> account_;
  std::chrono::steady_clock::time_point deadline_;
  std::size_t proved_ = 0;
  std::size_t unproved_ = 0;
};

}  // namespace qmh::link
