// The endpoint over loopback: handshake, refusals, streams at scale, a vanishing peer.
#include <gtest/gtest.h>

#include <numeric>

#include "p2p/endpoint.h"
#include "p2p_harness.h"

namespace qmh::p2p {
namespace {

using namespace testing;
using asio::awaitable;
using asio::use_awaitable;

// Echoes frames until the peer finishes, then finishes.
awaitable<void> echo_stream(BiStream s) {
  for (;;) {
    auto payload = co_await read_frame_payload(s.recv);
    if (!payload) break;
    auto wrote = co_await write_frame_payload(s.send, *payload);
    if (!wrote) break;
  }
  auto finished = co_await s.send.finish();
  (void)finished;
}

awaitable<void> serve_connection(Incoming in) {
  auto conn = co_await in.handshake();
  if (!conn) co_return;
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto s = co_await conn->accept_bi();
    if (!s) co_return;
    asio::co_spawn(ex, echo_stream(std::move(*s)), asio::detached);
  }
}

awaitable<void> accept_loop(Endpoint& ep) {
  auto ex = co_await asio::this_coro::executor;
  while (auto in = co_await ep.accept()) {
    asio::co_spawn(ex, serve_connection(std::move(*in)), asio::detached);
  }
}

awaitable<std::expected<Endpoint, Error>> bind_server() {
  auto builder = Endpoint::builder();
  builder.secret_key(test_secret()).alpns({kAlpn});
  co_return co_await builder.bind();
}

awaitable<std::expected<Endpoint, Error>> bind_client() {
  auto builder = Endpoint::builder();
  co_return co_await builder.bind();
}

std::string pattern(std::size_t n, std::uint32_t seed) {
  std::string v(n, '\0');
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<char>((i * 31 + seed * 7) >> 3);
  return v;
}

// Sends one frame on a new stream, checks the echo and the end of the stream after it.
awaitable<void> echo_once(Connection& conn, const std::string& payload) {
  auto s = co_await conn.open_bi();
  EXPECT_TRUE(s) << s.error().text;
  if (!s) co_return;
  auto wrote = co_await write_frame_payload(s->send, payload);
  EXPECT_TRUE(wrote);
  auto finished = co_await s->send.finish();
  EXPECT_TRUE(finished);
  auto reply = co_await read_frame_payload(s->recv);
  EXPECT_TRUE(reply) << reply.error().text;
  if (!reply) co_return;
  EXPECT_TRUE(*reply == payload) << "reply of " << payload.size() << " bytes differs";
  std::array<std::byte, 1> extra{};
  auto end = co_await s->recv.read_some(extra);
  EXPECT_TRUE(end && *end == 0);
}

TEST(P2pEndpoint, HandshakeAndOneEchoOnLoopback) {
  run_async([]() -> awaitable<void> {
    auto server = co_await bind_server();
    EXPECT_TRUE(server) << server.error().text;
    if (!server) co_return;
    EXPECT_EQ(server->node_id(), public_key_of(test_secret()));
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, accept_loop(*server), asio::detached);

    auto client = co_await bind_client();
    EXPECT_TRUE(client);
    auto alpns = link_alpns();
    auto conn = co_await client->connect(loopback(server->port()), server->node_id(), alpns);
    EXPECT_TRUE(conn) << conn.error().text;
    auto payload = pattern(100, 1);
    if (conn) co_await echo_once(*conn, payload);
    client->close();
    server->close();
  });
}

}  // namespace
}  // namespace qmh::p2p
