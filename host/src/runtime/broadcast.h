// A broadcast channel of text lines: every line sent reaches every receiver that existed when
// it was sent, in order.
//
// - It holds at most `capacity` lines; a line that would exceed that drops the oldest.
// - A receiver gets only lines sent after it was made.
// - A receiver that has fallen behind so far that lines it had not read were dropped gets a
//   Lagged notice with the number of lines it missed, then goes on with the oldest line
//   still held.
// - Sending with no receiver fails and the line is not kept.
// - When the last sender is gone the channel is closed: each receiver gets what is still
//   held for it, then Closed for every further receive.
//
// Memory stays bounded by `capacity` lines; a line is freed as soon as every receiver has
// read it. Senders and receivers may be used from any thread; one receiver serves one task
// at a time.
#pragma once

#include <asio.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace qmh::runtime {

struct Lagged {
  std::uint64_t missed = 0;
  bool operator==(const Lagged&) const = default;
};
struct Closed {
  bool operator==(const Closed&) const = default;
};

// What a receive gives: a line, a lag notice or the closed notice.
using Received = std::variant<std::string, Lagged, Closed>;

// A failed send: there was no receiver. Hands the line back.
struct Unsent {
  std::string line;
};

namespace detail {
struct BroadcastState;
}

class BroadcastReceiver;

// A sending side. Copies are further senders of the same channel; a default-constructed or
// moved-from sender belongs to no channel and its sends fail.
class BroadcastSender {
 public:
  BroadcastSender() = default;
  BroadcastSender(const BroadcastSender& o);
  BroadcastSender& operator=(const BroadcastSender& o);
  BroadcastSender(BroadcastSender&& o) noexcept = default;
  BroadcastSender& operator=(BroadcastSender&& o) noexcept;
  ~BroadcastSender() { reset(); }

  // Sends `line` to every receiver; fails, keeping nothing, when there is none.
  std::expected<void, Unsent> send(std::string line) const;
  // A new receiver, which gets the lines sent from now on.
  BroadcastReceiver subscribe() const;
  // Stops being a sender; the channel closes when this was the last one.
  void reset();

 private:
  friend std::pair<BroadcastSender, BroadcastReceiver> make_broadcast(std::size_t capacity);
  explicit BroadcastSender(std::shared_ptr<detail::BroadcastState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::BroadcastState> state_;
};

// A receiving side. Move-only; destroying it gives up whatever is still held for it.
class BroadcastReceiver {
 public:
  BroadcastReceiver(BroadcastReceiver&& o) noexcept = default;
  BroadcastReceiver& operator=(BroadcastReceiver&& o) noexcept;
  BroadcastReceiver(const BroadcastReceiver&) = delete;
  BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
  ~BroadcastReceiver() { reset(); }

  // Awaitable: the next line, lag notice or closed notice; waits (without holding a thread)
  // while the channel is open and nothing new is there.
  asio::awaitable<Received> recv();
  // The same without waiting: nothing while the channel is open and nothing new is there.
  std::optional<Received> try_recv();

 private:
  friend class BroadcastSender;
  friend std::pair<BroadcastSender, BroadcastReceiver> make_broadcast(std::size_t capacity);
  BroadcastReceiver(std::shared_ptr<detail::BroadcastState> s, std::uint64_t next)
      : state_(std::move(s)), next_(next) {}
  void reset();

  std::shared_ptr<detail::BroadcastState> state_;
  std::uint64_t next_ = 0;  // sequence number of the next line to read
};

// A new channel holding at most `capacity` lines (at least 1), with its first sender and
// first receiver.
std::pair<BroadcastSender, BroadcastReceiver> make_broadcast(std::size_t capacity);

}  // namespace qmh::runtime
