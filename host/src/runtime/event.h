// A one-shot event between threads: any thread sets it, one task awaits it without holding a
// thread. Once set it stays set. Copies share the event, so whoever sets it may outlive the
// task that waits, and the other way round.
#pragma once

#include <asio.hpp>
#include <memory>

namespace qmh::runtime {

class Event {
 public:
  Event();

  // Sets the event and resumes the task waiting for it, if any. Any number of times, from any
  // thread.
  void set() const;
  bool is_set() const;
  // Awaitable: completes once the event is set (at once when it is). One task at a time.
  asio::awaitable<void> wait() const;

 private:
  struct State;
  struct Waiter;
  std::shared_ptr<State> state_;
};

}  // namespace qmh::runtime
