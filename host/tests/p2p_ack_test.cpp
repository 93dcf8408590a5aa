// SendStream::acknowledged: done once the peer has acknowledged every byte written, failed
// when the connection goes first.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "p2p/endpoint.h"
#include "p2p_harness.h"

namespace qmh::p2p {
namespace {

using namespace testing;
using asio::awaitable;

// More than the peer's initial stream window, so it cannot all be acknowledged before the
// peer reads.
constexpr std::size_t kReplySize = 512 * 1024;

struct ServerSide {
  std::atomic<bool> written{false};
  std::atomic<bool> done{false};
  std::optional<std::expected<void, IoError>> acked;
};

awaitable<void> pause() {
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
  co_await t.async_wait(asio::use_awaitable);
}

// Accepts one connection and one stream, writes kReplySize bytes, finishes and waits for
// the acknowledgement.
awaitable<void> serve_one(Endpoint& ep, std::shared_ptr<ServerSide> side) {
  auto in = co_await ep.accept();
  if (!in) co_return;
  auto conn = co_await in->handshake();
  EXPECT_TRUE(conn);
  if (!conn) co_return;
  auto s = co_await conn->accept_bi();
  EXPECT_TRUE(s);
  if (!s) co_return;
  const std::string reply(kReplySize, 'r');
  EXPECT_TRUE(co_await write_all(s->send, std::as_bytes(std::span(reply.data(), reply.size()))));
  auto finished = co_await s->send.finish();
  EXPECT_TRUE(finished);
  side->written = true;
  side->acked = co_await s->send.acknowledged();
  side->done = true;
}

// Runs the server above and a client that either reads the whole reply or closes the
// connection once the reply is written; the server's acknowledged() outcome.
std::expected<void, IoError> acknowledgement(bool client_reads) {
  auto side = std::make_shared<ServerSide>();
  run_async([side, client_reads]() -> awaitable<void> {
    auto builder = Endpoint::builder();
    builder.secret_key(test_secret()).alpns({kAlpn});
    auto server = co_await builder.bind();
    EXPECT_TRUE(server);
    if (!server) co_return;
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, serve_one(*server, side), asio::detached);

    auto client_builder = Endpoint::builder();
    auto client = co_await client_builder.bind();
    auto alpns = link_alpns();
    auto conn = co_await client->connect(loopback(server->port()), server->node_id(), alpns);
    EXPECT_TRUE(conn);
    if (!conn) co_return;
    auto s = co_await conn->open_bi();
    EXPECT_TRUE(s);
    if (!s) co_return;
    const std::string hello = "hi";
    EXPECT_TRUE(co_await write_all(s->send, std::as_bytes(std::span(hello.data(), hello.size()))));
    while (!side->written) co_await pause();
    if (client_reads) {
      std::string got(kReplySize, '\0');
      EXPECT_TRUE(co_await read_exact(s->recv, std::as_writable_bytes(std::span(got))));
    } else {
      conn->close(7);
    }
    while (!side->done) co_await pause();
    client->close();
    server->close();
  });
  EXPECT_TRUE(side->acked.has_value());
  return side->acked.value_or(std::unexpected(IoError{IoError::Kind::Other, "never settled"}));
}

TEST(P2pAcknowledged, CompletesOnceThePeerHasEveryByte) {
  auto acked = acknowledgement(true);
  EXPECT_TRUE(acked) << acked.error().text;
}

TEST(P2pAcknowledged, FailsWhenTheConnectionClosesFirst) {
  auto acked = acknowledgement(false);
  EXPECT_FALSE(acked);
}

}  // namespace
}  // namespace qmh::p2p
