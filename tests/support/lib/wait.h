// Waits for a condition that another thread or task makes true. The limit only ends a test
// that has already failed (a hang becomes a message instead of the test runner's timeout);
// a passing test never comes near it.
#pragma once

#include <chrono>
#include <thread>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace qmh::testing {

inline constexpr std::chrono::seconds kWaitLimit{60};

// Polls `done` on this thread until it holds or `limit` has passed; the last answer.
template <class Done>
bool wait_until(Done done, std::chrono::steady_clock::duration limit = kWaitLimit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The same inside a task: polls on a timer of the task's executor, holding no thread.
template <class Done>
asio::awaitable<bool> co_wait_until(Done done,
                                    std::chrono::steady_clock::duration limit = kWaitLimit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  asio::steady_timer poll(co_await asio::this_coro::executor);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) co_return done();
    poll.expires_after(std::chrono::milliseconds(1));
    co_await poll.async_wait(asio::use_awaitable);
  }
  co_return true;
}

}  // namespace qmh::testing
