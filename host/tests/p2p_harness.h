// Shared by the p2p tests: runs a coroutine on a multi-threaded io_context with a generous
// guard against hangs, and an echo server over the endpoint.
#pragma once

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

#include "p2p/endpoint.h"

namespace qmh::p2p::testing {

inline const std::string kAlpn = "qel-mobile/link/0";

// Braced lists may not appear in a co_await expression (GCC 12 rejects the temporary array).
inline std::vector<std::string> link_alpns() { return {kAlpn}; }

inline SecretKey test_secret(std::uint8_t seed = 7) {
  SecretKey k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(seed + i * 13);
  return k;
}

inline IpAddr loopback(std::uint16_t port) {
  IpAddr a;
  a.bytes = {127, 0, 0, 1};
  a.port = port;
  return a;
}

// A one-way signal between tasks on different threads. The waiter polls, so a set that
// comes before the wait is never missed and no timer is shared between threads.
class Flag {
 public:
  void set() { set_.store(true); }
  bool is_set() const { return set_.load(); }
  asio::awaitable<void> wait() const {
    asio::steady_timer poll(co_await asio::this_coro::executor);
    while (!is_set()) {
      poll.expires_after(std::chrono::milliseconds(2));
      co_await poll.async_wait(asio::use_awaitable);
    }
  }

 private:
  std::atomic<bool> set_{false};
};

// Runs `body()` on `threads` threads until it and everything it started are done. A body
// still running after `guard` fails the test (a hang, never a timing expectation).
inline void run_async(std::function<asio::awaitable<void>()> body, int threads = 4,
                      std::chrono::seconds guard = std::chrono::seconds(120)) {
  asio::io_context ioc;
  auto guard_strand = asio::make_strand(ioc);
  asio::steady_timer guard_timer(guard_strand, guard);
  guard_timer.async_wait([&](std::error_code ec) {
    if (!ec) {
      ADD_FAILURE() << "test body hung";
      ioc.stop();
    }
  });
  std::exception_ptr failure;
  asio::co_spawn(ioc, body(), [&](std::exception_ptr e) {
    failure = e;
    asio::post(guard_strand, [&] { guard_timer.cancel(); });
  });
  std::vector<std::thread> pool;
  for (int i = 1; i < threads; ++i) pool.emplace_back([&] { ioc.run(); });
  ioc.run();
  for (auto& t : pool) t.join();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace qmh::p2p::testing
