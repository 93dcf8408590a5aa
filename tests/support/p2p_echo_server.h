// An echo server over the endpoint, shared by the p2p tests, p2p-echo and the benchmark:
// every frame on every stream comes back unchanged, and each stream is finished after the
// peer finishes it.
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>
#include <memory>

#include "frame.h"
#include "p2p/endpoint.h"

namespace qmh::p2p::echo {

inline asio::awaitable<void> echo_stream(BiStream s) {
  for (;;) {
    auto payload = co_await read_frame_payload(s.recv);
    if (!payload) break;
    auto wrote = co_await write_frame_payload(s.send, *payload);
    if (!wrote) break;
  }
  auto finished = co_await s.send.finish();
  (void)finished;
}

inline asio::awaitable<void> serve_connection(Incoming in) {
  auto conn = co_await in.handshake();
  if (!conn) co_return;
  // The window the host gives a phone once it has proved itself.
  conn->widen_receive_window(4 * 1024 * 1024);
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto s = co_await conn->accept_bi();
    if (!s) co_return;
    asio::co_spawn(ex, echo_stream(std::move(*s)), asio::detached);
  }
}

inline asio::awaitable<void> accept_loop(std::shared_ptr<Endpoint> ep) {
  auto ex = co_await asio::this_coro::executor;
  while (auto in = co_await ep->accept()) {
    asio::co_spawn(ex, serve_connection(std::move(*in)), asio::detached);
  }
}

}  // namespace qmh::p2p::echo
