// The endpoint over loopback: handshake, refusals, streams at scale, a vanishing peer.
#include <gtest/gtest.h>

#include <asio/redirect_error.hpp>
#include <algorithm>
#include <numeric>

#include "hostile.h"
#include "p2p/endpoint.h"
#include "p2p_echo_server.h"
#include "p2p_harness.h"

namespace qmh::p2p {
namespace {

using namespace testing;
using asio::awaitable;
using asio::use_awaitable;

using echo::accept_loop;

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
    auto bound = co_await bind_server();
    EXPECT_TRUE(bound) << bound.error().text;
    if (!bound) co_return;
    auto server = std::make_shared<Endpoint>(std::move(*bound));
    EXPECT_EQ(server->node_id(), public_key_of(test_secret()));
    // The snapshot lists the interface addresses, loopback among them, with the bound port.
    LinkAddr snapshot = server->addr();
    EXPECT_EQ(snapshot.id, server->node_id());
    EXPECT_TRUE(has_direct_ip(snapshot));
    EXPECT_NE(std::ranges::find(snapshot.addrs, TransportAddr(loopback(server->port()))),
              snapshot.addrs.end());
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, accept_loop(server), asio::detached);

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

// A bound server with its accept loop running, and a client endpoint.
struct Pair {
  std::shared_ptr<Endpoint> server;
  Endpoint client;
};

awaitable<std::optional<Pair>> start_pair() {
  auto server = co_await bind_server();
  EXPECT_TRUE(server) << server.error().text;
  auto client = co_await bind_client();
  EXPECT_TRUE(client) << client.error().text;
  if (!server || !client) co_return std::nullopt;
  auto shared = std::make_shared<Endpoint>(std::move(*server));
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, accept_loop(shared), asio::detached);
  std::optional<Pair> out(Pair{shared, std::move(*client)});
  co_return out;
}

// Runs `n` tasks made by `make(i)` at once and waits for all of them.
awaitable<void> all_of(std::size_t n, std::function<awaitable<void>(std::size_t)> make) {
  auto ex = co_await asio::this_coro::executor;
  auto left = std::make_shared<std::atomic<std::size_t>>(n);
  auto all_done = std::make_shared<Flag>();
  for (std::size_t i = 0; i < n; ++i) {
    asio::co_spawn(ex, make(i), [left, all_done](std::exception_ptr) {
      if (--*left == 0) all_done->set();
    });
  }
  co_await all_done->wait();
}

TEST(P2pEndpoint, ManyStreamsOnOneConnectionEchoFramesUpToTheLimit) {
  run_async([]() -> awaitable<void> {
    auto pair = co_await start_pair();
    if (!pair) co_return;
    auto alpns = link_alpns();
    auto conn = co_await pair->client.connect(loopback(pair->server->port()),
                                              pair->server->node_id(), alpns);
    EXPECT_TRUE(conn) << conn.error().text;
    if (!conn) co_return;
    // Sizes from empty to the largest frame, every stream a different one.
    co_await all_of(64, [&](std::size_t i) -> awaitable<void> {
      std::size_t size = i == 63 ? MAX_FRAME_LEN : (i * 16411) % MAX_FRAME_LEN;
      auto payload = pattern(size, static_cast<std::uint32_t>(i));
      co_await echo_once(*conn, payload);
    });
    // Closed streams make room for new ones: far more in turn than may be open at once.
    auto small = pattern(100, 3);
    for (int i = 0; i < 300; ++i) co_await echo_once(*conn, small);
    pair->client.close();
    pair->server->close();
  });
}

TEST(P2pEndpoint, ManyConnectionsAtOnceEachEchoLargeFrames) {
  run_async([]() -> awaitable<void> {
    auto pair = co_await start_pair();
    if (!pair) co_return;
    co_await all_of(16, [&](std::size_t i) -> awaitable<void> {
      auto alpns = link_alpns();
      auto conn = co_await pair->client.connect(loopback(pair->server->port()),
                                                pair->server->node_id(), alpns);
      EXPECT_TRUE(conn) << conn.error().text;
      if (!conn) co_return;
      auto small = pattern(1000 + i, static_cast<std::uint32_t>(i));
      co_await echo_once(*conn, small);
      auto large = pattern(MAX_FRAME_LEN - i, static_cast<std::uint32_t>(i));
      co_await echo_once(*conn, large);
    });
    pair->client.close();
    pair->server->close();
  });
}

TEST(P2pEndpoint, ClientPinningAnotherNodeIdIsRefused) {
  run_async([]() -> awaitable<void> {
    auto pair = co_await start_pair();
    if (!pair) co_return;
    auto alpns = link_alpns();
    NodeId other = public_key_of(test_secret(99));
    auto conn = co_await pair->client.connect(loopback(pair->server->port()), other, alpns);
    EXPECT_FALSE(conn);
    if (!conn) {
      EXPECT_EQ(conn.error().kind, ErrorKind::node_id_mismatch) << conn.error().text;
    }
    // The server goes on serving a client that pins the right key.
    auto good = co_await pair->client.connect(loopback(pair->server->port()),
                                              pair->server->node_id(), alpns);
    EXPECT_TRUE(good);
    if (good) {
      auto payload = pattern(10, 1);
      co_await echo_once(*good, payload);
    }
    pair->client.close();
    pair->server->close();
  });
}

TEST(P2pEndpoint, ClientOfferingNoOrAnotherProtocolIsRefused) {
  for (std::vector<std::string> offered : {std::vector<std::string>{}, std::vector<std::string>{"h3"},
                                           std::vector<std::string>{"qel-mobile/link/1"}}) {
    run_async([offered]() -> awaitable<void> {
      auto pair = co_await start_pair();
      if (!pair) co_return;
      auto conn = co_await pair->client.connect(loopback(pair->server->port()),
                                                pair->server->node_id(), offered);
      EXPECT_FALSE(conn) << "offering " << offered.size() << " protocols";
      if (!conn) {
        EXPECT_EQ(conn.error().kind, ErrorKind::handshake) << conn.error().text;
      }
      pair->client.close();
      pair->server->close();
    });
  }
}

using Outcome = std::shared_ptr<std::optional<std::expected<void, IoError>>>;
using Signal = std::shared_ptr<Flag>;

// Writes far more than the peer's window; blocks once the peer stops reading.
awaitable<void> write_lots(SendStream send, Outcome result, Signal done) {
  std::string lots(8 * MAX_FRAME_LEN, 'x');
  *result = co_await write_all(send, std::as_bytes(std::span(lots)));
  done->set();
}

// Takes one stream, reads a frame's length, then waits for the payload.
awaitable<void> read_half_frame(std::shared_ptr<Endpoint> server, Signal prefix_in,
                                Outcome read_result, Outcome write_result, Signal read_done,
                                Signal write_done) {
  auto in = co_await server->accept();
  if (!in) co_return;
  auto conn = co_await in->handshake();
  if (!conn) co_return;
  auto s = co_await conn->accept_bi();
  if (!s) co_return;
  std::array<std::byte, 4> prefix{};
  auto got = co_await read_exact(s->recv, std::span<std::byte>(prefix));
  EXPECT_TRUE(got);
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, write_lots(std::move(s->send), write_result, write_done), asio::detached);
  prefix_in->set();
  std::array<std::byte, 100> rest{};
  *read_result = co_await read_exact(s->recv, std::span<std::byte>(rest));
  read_done->set();
}

// Connects, sends 14 bytes of a 104-byte frame, then waits for `resume`.
awaitable<void> phone_sending_half_a_frame(NodeId node, std::uint16_t port,
                                           std::shared_ptr<asio::steady_timer> resume) {
  auto client = co_await bind_client();
  if (!client) co_return;
  auto alpns = link_alpns();
  auto conn = co_await client->connect(loopback(port), node, alpns);
  EXPECT_TRUE(conn);
  if (conn) {
    auto s = co_await conn->open_bi();
    if (s) {
      std::array<std::byte, 14> partial{};
      partial[3] = std::byte{100};
      auto wrote = co_await write_all(s->send, std::span<const std::byte>(partial));
      EXPECT_TRUE(wrote);
      std::error_code ec;
      co_await resume->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }
  client->close();
}

// The phone's side goes silent in the middle of a frame (its io_context stops, so it sends
// nothing more, not even a close). The server's read waiting for the rest of the frame and
// its write blocked by the phone's unread window both fail once the idle timeout passes.
TEST(P2pEndpoint, PeerVanishingMidStreamFailsTheWaitingOperations) {
  asio::io_context phone_ioc;
  std::thread phone_thread;
  run_async([&]() -> awaitable<void> {
    auto b = Endpoint::builder();
    b.secret_key(test_secret()).alpns(link_alpns()).idle_timeout(std::chrono::milliseconds(500));
    auto bound = co_await b.bind();
    EXPECT_TRUE(bound);
    if (!bound) co_return;
    auto server = std::make_shared<Endpoint>(std::move(*bound));
    auto ex = co_await asio::this_coro::executor;
    const auto never = std::chrono::steady_clock::time_point::max();
    auto prefix_in = std::make_shared<Flag>();
    auto read_done = std::make_shared<Flag>();
    auto write_done = std::make_shared<Flag>();
    auto read_result = std::make_shared<std::optional<std::expected<void, IoError>>>();
    auto write_result = std::make_shared<std::optional<std::expected<void, IoError>>>();
    asio::co_spawn(ex,
                   read_half_frame(server, prefix_in, read_result, write_result, read_done,
                                   write_done),
                   asio::detached);

    auto resume = std::make_shared<asio::steady_timer>(phone_ioc, never);
    asio::co_spawn(phone_ioc, phone_sending_half_a_frame(server->node_id(), server->port(), resume),
                   asio::detached);
    phone_thread = std::thread([&] { phone_ioc.run(); });

    co_await prefix_in->wait();
    phone_ioc.stop();
    co_await read_done->wait();
    co_await write_done->wait();
    EXPECT_FALSE(**read_result);
    if (!**read_result) {
      EXPECT_EQ((**read_result).error().kind, IoError::Kind::TimedOut);
    }
    EXPECT_FALSE(**write_result);
    server->close();
    // Expire rather than cancel: the phone may not be waiting yet when this runs.
    asio::post(phone_ioc, [resume] {
      resume->expires_at(std::chrono::steady_clock::time_point::min());
    });
  });
  // Let the phone finish and close cleanly.
  phone_thread.join();
  phone_ioc.restart();
  phone_ioc.run();
}

TEST(P2pEndpoint, AReadDeadlineFailsTheReadThatWaitsPastIt) {
  run_async([]() -> awaitable<void> {
    auto server = co_await bind_server();
    auto client = co_await bind_client();
    EXPECT_TRUE(server && client);
    if (!server || !client) co_return;
    auto ex = co_await asio::this_coro::executor;
    auto served = std::make_shared<Flag>();
    asio::co_spawn(ex, [&server, served]() -> awaitable<void> {
      auto incoming = co_await server->accept();
      EXPECT_TRUE(incoming);
      if (!incoming) co_return served->set();
      auto conn = co_await incoming->handshake();
      EXPECT_TRUE(conn);
      if (!conn) co_return served->set();
      auto s = co_await conn->accept_bi();
      EXPECT_TRUE(s);
      if (!s) co_return served->set();
      // The peer sends 3 of the 10 bytes and then waits for the reply.
      s->recv.set_read_deadline(std::chrono::milliseconds(50));
      std::array<std::byte, 10> buf{};
      auto read = co_await read_exact(s->recv, std::span<std::byte>(buf));
      EXPECT_FALSE(read);
      if (!read) {
        EXPECT_EQ(read.error(), (IoError{IoError::Kind::TimedOut, "read timed out"}));
      }
      auto again = co_await s->recv.read_some(std::span<std::byte>(buf));
      EXPECT_FALSE(again);
      // The stream's sending side carries on.
      auto wrote = co_await write_frame_payload(s->send, "late");
      EXPECT_TRUE(wrote) << wrote.error().text;
      EXPECT_TRUE(co_await s->send.finish());
      EXPECT_TRUE(co_await s->send.acknowledged());
      served->set();
    }, asio::detached);

    auto alpns = link_alpns();
    auto conn = co_await client->connect(loopback(server->port()), server->node_id(), alpns);
    EXPECT_TRUE(conn) << conn.error().text;
    if (conn) {
      auto s = co_await conn->open_bi();
      EXPECT_TRUE(s);
      if (s) {
        const std::string part = "abc";
        EXPECT_TRUE(co_await write_all(s->send, std::as_bytes(std::span(part))));
        auto reply = co_await read_frame_payload(s->recv);
        EXPECT_TRUE(reply && *reply == "late");
      }
    }
    co_await served->wait();
    client->close();
    server->close();
  });
}

// Initials whose handshakes never go on: past a few of them under way, a new client is sent a
// Retry and takes a connection only once it has answered from its address, so the forged or
// abandoned Initials after those cost the server no connection, and a real client still
// connects.
TEST(P2pEndpoint, PastAFewHandshakesUnderWayNewClientsProveTheirAddressFirst) {
  run_async([]() -> awaitable<void> {
    auto bound = co_await bind_server();
    EXPECT_TRUE(bound) << bound.error().text;
    if (!bound) co_return;
    auto server = std::make_shared<Endpoint>(std::move(*bound));
    // Holds every incoming connection without running its handshake.
    auto held = std::make_shared<std::vector<Incoming>>();
    auto count = std::make_shared<std::atomic<std::size_t>>(0);
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, [](std::shared_ptr<Endpoint> ep, std::shared_ptr<std::vector<Incoming>> keep,
                          std::shared_ptr<std::atomic<std::size_t>> n) -> awaitable<void> {
      while (auto in = co_await ep->accept()) {
        keep->push_back(std::move(*in));
        ++*n;
      }
    }(server, held, count), asio::detached);

    qmh::testing::HalfOpen peer(server->port());
    for (int i = 0; i < 40; ++i) EXPECT_TRUE(peer.send_one());
    asio::steady_timer pause(ex);
    for (int i = 0; i < 2500 && count->load() < 8; ++i) {
      pause.expires_after(std::chrono::milliseconds(2));
      co_await pause.async_wait(use_awaitable);
    }
    EXPECT_EQ(count->load(), 8u) << "connections made by Initials that answered no Retry";

    auto client = co_await bind_client();
    EXPECT_TRUE(client);
    if (!client) co_return;
    auto alpns = link_alpns();
    auto conn = co_await client->connect(loopback(server->port()), server->node_id(), alpns);
    EXPECT_TRUE(conn) << conn.error().text;
    for (int i = 0; i < 2500 && count->load() < 9; ++i) {
      pause.expires_after(std::chrono::milliseconds(2));
      co_await pause.async_wait(use_awaitable);
    }
    EXPECT_EQ(count->load(), 9u) << "the client's connection was not handed over";
    client->close();
    server->close();
  });
}

// A write deadline resets a stream whose peer reads nothing of a reply larger than its
// window: the waiting acknowledged() fails with TimedOut, ended() completes with the same,
// and the peer sees the reset. A stream that is through when it passes is not touched.
TEST(P2pEndpoint, AWriteDeadlineResetsAStreamThePeerDoesNotRead) {
  run_async([]() -> awaitable<void> {
    auto server = co_await bind_server();
    auto client = co_await bind_client();
    EXPECT_TRUE(server && client);
    if (!server || !client) co_return;
    auto ex = co_await asio::this_coro::executor;
    auto served = std::make_shared<Flag>();
    auto read = std::make_shared<Flag>();
    asio::co_spawn(ex, [&server, served, read]() -> awaitable<void> {
      auto incoming = co_await server->accept();
      EXPECT_TRUE(incoming);
      if (!incoming) co_return served->set();
      auto conn = co_await incoming->handshake();
      EXPECT_TRUE(conn);
      if (!conn) co_return served->set();
      // First a reply that the peer reads: the deadline passes it by.
      auto quick = co_await conn->accept_bi();
      EXPECT_TRUE(quick);
      if (!quick) co_return served->set();
      EXPECT_TRUE(co_await write_frame_payload(quick->send, "quick"));
      EXPECT_TRUE(co_await quick->send.finish());
      EXPECT_TRUE(co_await quick->send.acknowledged());
      quick->send.set_write_deadline(std::chrono::milliseconds(100));
      // Then 1 MiB that the peer never reads.
      auto s = co_await conn->accept_bi();
      EXPECT_TRUE(s);
      if (!s) co_return served->set();
      auto end = s->send.ended();
      const std::string big(1 << 20, 'x');  // all of it fits in the stream's send buffer
      EXPECT_TRUE(co_await write_all(s->send, std::as_bytes(std::span(big))));
      EXPECT_TRUE(co_await s->send.finish());
      s->send.set_write_deadline(std::chrono::milliseconds(100));
      auto acked = co_await s->send.acknowledged();
      EXPECT_FALSE(acked);
      if (!acked) {
        EXPECT_EQ(acked.error(), (IoError{IoError::Kind::TimedOut, "write timed out"}));
      }
      auto ended = co_await std::move(end);
      EXPECT_FALSE(ended);
      if (!ended) {
        EXPECT_EQ(ended.error().kind, IoError::Kind::TimedOut);
      }
      auto again = co_await s->send.write_some(std::as_bytes(std::span(big)));
      EXPECT_FALSE(again);
      served->set();
      co_await read->wait();  // the connection stays until the peer has seen the reset
    }, asio::detached);

    auto alpns = link_alpns();
    auto conn = co_await client->connect(loopback(server->port()), server->node_id(), alpns);
    EXPECT_TRUE(conn) << conn.error().text;
    if (conn) {
      auto quick = co_await conn->open_bi();
      EXPECT_TRUE(quick);
      if (quick) {
        EXPECT_TRUE(co_await quick->send.finish());
        asio::steady_timer past(co_await asio::this_coro::executor, std::chrono::milliseconds(300));
        co_await past.async_wait(use_awaitable);  // the deadline passes meanwhile
        auto reply = co_await read_frame_payload(quick->recv);
        EXPECT_TRUE(reply && *reply == "quick");
      }
      auto s = co_await conn->open_bi();
      EXPECT_TRUE(s);
      if (s) {
        EXPECT_TRUE(co_await s->send.finish());
        co_await served->wait();
        std::array<std::byte, 65536> buf{};
        std::expected<std::size_t, IoError> got = std::size_t{1};
        while (got && *got > 0) got = co_await s->recv.read_some(buf);
        EXPECT_FALSE(got) << "the stream ended without a reset";
        if (!got) {
          EXPECT_EQ(got.error().text, "stream reset by peer (error 0)");
        }
      }
    }
    read->set();
    co_await served->wait();
    client->close();
    server->close();
  });
}

// ended() completes with success once a stream has closed in the ordinary way (its
// awaitable outliving the half), and with an error when the peer stops the stream or the
// connection closes.
TEST(P2pEndpoint, EndedCompletesWithTheStream) {
  run_async([]() -> awaitable<void> {
    auto server = co_await bind_server();
    auto client = co_await bind_client();
    EXPECT_TRUE(server && client);
    if (!server || !client) co_return;
    auto ex = co_await asio::this_coro::executor;
    auto through_done = std::make_shared<Flag>();
    auto stopped_done = std::make_shared<Flag>();
    auto served = std::make_shared<Flag>();
    auto serve = [](Endpoint& server, std::shared_ptr<Flag> through_done,
                    std::shared_ptr<Flag> stopped_done) -> awaitable<void> {
      auto incoming = co_await server.accept();
      EXPECT_TRUE(incoming);
      if (!incoming) co_return;
      auto conn = co_await incoming->handshake();
      EXPECT_TRUE(conn);
      if (!conn) co_return;
      auto through = co_await conn->accept_bi();
      auto stopped = co_await conn->accept_bi();
      auto dropped = co_await conn->accept_bi();
      EXPECT_TRUE(through && stopped && dropped);
      if (!through || !stopped || !dropped) co_return;
      auto stopped_end = stopped->send.ended();
      auto dropped_end = dropped->send.ended();

      auto through_end = through->send.ended();
      EXPECT_TRUE(co_await write_frame_payload(through->send, "done"));
      EXPECT_TRUE(co_await through->send.finish());
      *through = BiStream();  // the awaitable outlives the halves
      auto ended = co_await std::move(through_end);
      EXPECT_TRUE(ended) << ended.error().text;
      through_done->set();

      ended = co_await std::move(stopped_end);
      EXPECT_FALSE(ended);
      if (!ended) {
        EXPECT_EQ(ended.error().kind, IoError::Kind::ConnectionReset) << ended.error().text;
      }
      stopped_done->set();
      ended = co_await std::move(dropped_end);
      EXPECT_FALSE(ended);
    };
    asio::co_spawn(ex, [&server, through_done, stopped_done, served, serve]() -> awaitable<void> {
      co_await serve(*server, through_done, stopped_done);
      served->set();
    }, asio::detached);

    auto alpns = link_alpns();
    auto conn = co_await client->connect(loopback(server->port()), server->node_id(), alpns);
    EXPECT_TRUE(conn) << conn.error().text;
    if (conn) {
      auto through = co_await conn->open_bi();
      auto stopped = co_await conn->open_bi();
      auto dropped = co_await conn->open_bi();
      EXPECT_TRUE(through && stopped && dropped);
      if (through && stopped && dropped) {
        EXPECT_TRUE(co_await through->send.finish());
        EXPECT_TRUE(co_await stopped->send.finish());
        EXPECT_TRUE(co_await dropped->send.finish());
        auto reply = co_await read_frame_payload(through->recv);
        EXPECT_TRUE(reply && *reply == "done");
        std::array<std::byte, 1> more{};
        auto end = co_await through->recv.read_some(more);
        EXPECT_TRUE(end && *end == 0);
        *through = BiStream();
        co_await through_done->wait();
        stopped->recv = RecvStream();  // asks the host to stop sending
        co_await stopped_done->wait();
        conn->close();
      }
    }
    co_await served->wait();
    client->close();
    server->close();
  });
}

}  // namespace
// What the peer of an accepted connection may send that the server has not read: its
// narrow window, and more once the server widens it. Nothing is read on the server.
TEST(P2pEndpoint, AnAcceptedConnectionHoldsItsWindowUnreadUntilWidened) {
  run_async([]() -> awaitable<void> {
    auto server = co_await bind_server();
    auto client = co_await bind_client();
    EXPECT_TRUE(server && client);
    if (!server || !client) co_return;
    auto ex = co_await asio::this_coro::executor;
    auto filled = std::make_shared<Flag>(), widened = std::make_shared<Flag>(),
         done = std::make_shared<Flag>();
    std::vector<BiStream> held;  // never read
    asio::co_spawn(ex, [&server, &held, filled, widened, done]() -> awaitable<void> {
      auto incoming = co_await server->accept();
      EXPECT_TRUE(incoming);
      if (!incoming) co_return widened->set();
      auto conn = co_await incoming->handshake();
      EXPECT_TRUE(conn);
      if (!conn) co_return widened->set();
      for (int i = 0; i < 4; ++i) {  // the fifth stream's first byte comes past the window
        auto s = co_await conn->accept_bi();
        EXPECT_TRUE(s);
        if (!s) co_return widened->set();
        held.push_back(std::move(*s));
      }
      co_await filled->wait();
      // Time for a byte past the window to be acknowledged, were the window wider.
      asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(100));
      co_await pause.async_wait(use_awaitable);
      widened->set();
      conn->widen_receive_window(1024 * 1024);
      co_await done->wait();
    }, asio::detached);

    auto alpns = link_alpns();
    auto conn = co_await client->connect(loopback(server->port()), server->node_id(), alpns);
    EXPECT_TRUE(conn) << conn.error().text;
    if (conn) {
      // Four streams of 128 KiB fill the 512 KiB window: acknowledged with nothing read.
      const std::string quarter(128 * 1024, 'q');
      std::vector<BiStream> streams;
      for (int i = 0; i < 4; ++i) {
        auto s = co_await conn->open_bi();
        EXPECT_TRUE(s);
        if (!s) break;
        EXPECT_TRUE(co_await write_all(s->send, std::as_bytes(std::span(quarter))));
        EXPECT_TRUE(co_await s->send.acknowledged());
        streams.push_back(std::move(*s));
      }
      // One byte more waits for the wider window.
      auto s = co_await conn->open_bi();
      EXPECT_TRUE(s);
      if (s) {
        const std::string one = "1";
        EXPECT_TRUE(co_await write_all(s->send, std::as_bytes(std::span(one))));
        filled->set();
        EXPECT_TRUE(co_await s->send.acknowledged());
        EXPECT_TRUE(widened->is_set()) << "a byte past the window was taken in";
      }
    }
    filled->set();
    co_await widened->wait();
    done->set();
    client->close();
    server->close();
  });
}

}  // namespace qmh::p2p
