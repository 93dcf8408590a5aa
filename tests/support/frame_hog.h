// Peers that hold request frames open without a token: each of their connections opens its
// streams, announces a frame of the largest size on each and sends all of it but the last
// byte, then holds still. A stream sends in pieces and waits for the host's acknowledgement
// of each before the next, so the peer itself holds little however much the host takes in;
// when the host stops reading, QUIC's flow control stops the pieces. Used by the frame-hog
// tool and by frame_bench.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "frame.h"
#include "p2p/endpoint.h"

namespace qmh::testing {

class FrameHog {
 public:
  struct Options {
    int connections = 1;
    int streams = 128;                     // per connection
    std::size_t frame_len = MAX_FRAME_LEN;  // announced; all but one byte is sent
    std::size_t piece = 16 * 1024;
  };

  // Counters, read from any thread.
  struct Progress {
    std::atomic<int> connected{0};
    std::atomic<int> streams{0};          // opened and announced
    std::atomic<std::uint64_t> acked{0};  // bytes the host has acknowledged
    std::atomic<int> failed{0};           // streams or connections that failed
  };

  // Runs on the calling task's executor until the endpoint closes. `ep` must outlive it.
  static asio::awaitable<void> run(p2p::Endpoint& ep, p2p::IpAddr addr, p2p::NodeId node,
                                   Options o, std::shared_ptr<Progress> progress,
                                   std::shared_ptr<std::vector<p2p::Connection>> conns) {
    const std::vector<std::string> alpns{"qel-mobile/link/0"};
    auto ex = co_await asio::this_coro::executor;
    for (int c = 0; c < o.connections; ++c) {
      auto conn = co_await ep.connect(addr, node, alpns);
      if (!conn) {
        progress->failed.fetch_add(1);
        continue;
      }
      progress->connected.fetch_add(1);
      conns->push_back(*conn);
      for (int s = 0; s < o.streams; ++s) {
        auto stream = co_await conn->open_bi();
        if (!stream) {
          progress->failed.fetch_add(1);
          break;
        }
        asio::co_spawn(ex, hold(std::move(*stream), o, progress), asio::detached);
      }
    }
  }

  // Waits until the host has taken in no byte for `quiet` (or everything is sent); false
  // when `limit` passed first.
  static asio::awaitable<bool> settled(const Progress& p, const Options& o,
                                       std::chrono::milliseconds quiet,
                                       std::chrono::steady_clock::duration limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    const std::uint64_t all = static_cast<std::uint64_t>(o.connections) *
                              static_cast<std::uint64_t>(o.streams) * (o.frame_len + 3);
    asio::steady_timer t(co_await asio::this_coro::executor);
    std::uint64_t last = p.acked.load();
    auto last_change = std::chrono::steady_clock::now();
    for (;;) {
      const auto now = std::chrono::steady_clock::now();
      const std::uint64_t acked = p.acked.load();
      if (acked != last) {
        last = acked;
        last_change = now;
      }
      const bool opened = p.streams.load() + p.failed.load() >= o.connections * o.streams;
      if (opened && (acked >= all || now - last_change >= quiet)) co_return true;
      if (now >= deadline) co_return false;
      t.expires_after(std::chrono::milliseconds(20));
      co_await t.async_wait(asio::use_awaitable);
    }
  }

 private:
  static asio::awaitable<void> hold(p2p::BiStream s, Options o,
                                    std::shared_ptr<Progress> progress) {
    std::string bytes(4 + o.frame_len - 1, 'x');
    const auto n = static_cast<std::uint32_t>(o.frame_len);
    for (int i = 0; i < 4; ++i) bytes[static_cast<std::size_t>(i)] = static_cast<char>(n >> (24 - 8 * i) & 0xff);
    bytes[4] = '"';  // a JSON text that never ends
    const auto all = std::as_bytes(std::span(bytes));
    bool announced = false;
    for (std::size_t at = 0; at < all.size();) {
      const std::size_t take = std::min(o.piece, all.size() - at);
      if (!co_await write_all(s.send, all.subspan(at, take))) break;
      if (!announced) {
        announced = true;
        progress->streams.fetch_add(1);
      }
      if (!co_await s.send.acknowledged()) break;
      at += take;
      progress->acked.fetch_add(take);
    }
    if (!announced) progress->failed.fetch_add(1);
    // Holds the stream open until the connection ends.
    std::array<std::byte, 64> sink{};
    for (;;) {
      auto r = co_await s.recv.read_some(sink);
      if (!r || *r == 0) break;
    }
  }
};

}  // namespace qmh::testing
