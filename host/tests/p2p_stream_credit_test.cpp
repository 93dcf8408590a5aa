// A connection serves any number of streams one after the other, not just the number the
// peer may have open at once.
#include <gtest/gtest.h>

#include "p2p/endpoint.h"
#include "p2p_harness.h"

namespace qmh::p2p {
namespace {

using namespace testing;
using asio::awaitable;

// Answers every stream with the one byte it sent, then finishes it.
awaitable<void> answer_streams(Endpoint& ep) {
  auto in = co_await ep.accept();
  if (!in) co_return;
  auto conn = co_await in->handshake();
  if (!conn) co_return;
  for (;;) {
    auto s = co_await conn->accept_bi();
    if (!s) co_return;
    std::array<std::byte, 1> b{};
    if (!co_await read_exact(s->recv, std::span(b))) co_return;
    if (!co_await write_all(s->send, std::span<const std::byte>(b))) co_return;
    (void)co_await s->send.finish();
  }
}

TEST(P2pStreamCredit, AConnectionOutlivesItsInitialStreamLimit) {
  constexpr int kStreams = 400;  // well past the 128 streams granted at the handshake
  int answered = 0;
  run_async([&]() -> awaitable<void> {
    auto builder = Endpoint::builder();
    builder.secret_key(test_secret()).alpns({kAlpn});
    auto server = co_await builder.bind();
    EXPECT_TRUE(server);
    if (!server) co_return;
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, answer_streams(*server), asio::detached);

    auto client_builder = Endpoint::builder();
    auto client = co_await client_builder.bind();
    auto alpns = link_alpns();
    auto conn = co_await client->connect(loopback(server->port()), server->node_id(), alpns);
    EXPECT_TRUE(conn);
    for (int i = 0; conn && i < kStreams; ++i) {
      auto s = co_await conn->open_bi();
      if (!s) break;
      const std::array<std::byte, 1> out{static_cast<std::byte>(i)};
      if (!co_await write_all(s->send, std::span<const std::byte>(out))) break;
      (void)co_await s->send.finish();
      std::array<std::byte, 1> in{};
      if (!co_await read_exact(s->recv, std::span(in)) || in != out) break;
      std::array<std::byte, 1> end{};
      auto n = co_await s->recv.read_some(std::span(end));
      if (!n || *n != 0) break;
      ++answered;
    }
    client->close();
    server->close();
  });
  EXPECT_EQ(answered, kStreams);
}

}  // namespace
}  // namespace qmh::p2p
