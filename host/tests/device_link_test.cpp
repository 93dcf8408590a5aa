#include "link/device_link.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include "frame.h"
#include "framed.h"
#include "link_fixture.h"
#include "p2p/endpoint.h"

namespace qmh::link {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string ping_frame(std::string_view token) {
  return qmh::testing::framed(R"({"rpc":"ping","token":")" + std::string(token) + "\"}");
}

class DeviceLinkTest : public qmh::testing::RuntimeLinkFixture {
 protected:

  // One ping on a new stream of `conn`; true when it was answered with a pong.
  static asio::awaitable<bool> ping(p2p::Connection& conn, std::string request) {
    auto s = co_await conn.open_bi();
    if (!s) co_return false;
    if (!co_await write_all(s->send, std::as_bytes(std::span(request)))) co_return false;
    (void)co_await s->send.finish();
    auto reply = co_await read_frame_payload(s->recv);
    co_return reply && *reply == R"({"result":"pong"})";
  }
};

TEST_F(DeviceLinkTest, StrangersMakeRoomForAPhoneAndNeverCloseItsProvedConnection) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(5);
  const LinkIdentity identity{SecretKey(seed), kToken};
  auto bind = [&]() -> asio::awaitable<std::optional<p2p::Endpoint>> {
    auto ep = co_await bind_endpoint(identity);
    if (!ep) co_return std::nullopt;
    co_return std::move(*ep);
  };
  auto bound = rt->block_on(bind());
  ASSERT_TRUE(bound && *bound);
  auto server = std::make_shared<p2p::Endpoint>(std::move(**bound));
  const p2p::NodeId node = server->node_id();
  const std::uint16_t port = server->port();
  auto loop_ended = std::make_shared<std::atomic<bool>>(false);
  struct Reports {
    std::mutex mutex;
    std::string text;
    std::string get() {
      std::lock_guard lock(mutex);
      return text;
    }
  };
  auto reports = std::make_shared<Reports>();
  auto loop = [](std::shared_ptr<p2p::Endpoint> ep, LinkContext c, runtime::Runtime& r,
                 std::shared_ptr<std::atomic<bool>> ended,
                 std::shared_ptr<Reports> out) -> asio::awaitable<void> {
    // Deadlines far beyond the test: only the bounds close connections here.
    // (A named sink: GCC 12 destroys a converted temporary argument of a coroutine twice.)
    ReportSink sink = [out](std::string_view line) {
      std::lock_guard lock(out->mutex);
      out->text += line;
    };
    co_await serve_connections(*ep, std::move(c), r,
                               {.unproved = 2, .proved = 2, .handshake = 1h, .proof = 1h},
                               std::move(sink));
    *ended = true;
  };
  rt->spawn(loop(server, ctx, *rt, loop_ended, reports));

  auto phone = [&]() -> asio::awaitable<void> {
    auto builder = p2p::Endpoint::builder();
    auto client = co_await builder.bind();
    EXPECT_TRUE(client);
    if (!client) co_return;
    p2p::IpAddr addr;
    addr.bytes = {127, 0, 0, 1};
    addr.port = port;
    const std::vector<std::string> alpns{std::string(LINK_ALPN)};
    const std::string good = ping_frame(kToken);
    const std::string wrong = ping_frame("not-the-token");
    // A stranger's connection: its handshake done, then one request with a wrong token,
    // answered (so the host has seen it) but not with a pong.
    auto stranger = [&]() -> asio::awaitable<std::optional<p2p::Connection>> {
      auto conn = co_await client->connect(addr, node, alpns);
      if (!conn) co_return std::nullopt;
      EXPECT_FALSE(co_await ping(*conn, wrong));
      co_return std::move(*conn);
    };

    std::vector<p2p::Connection> strangers;
    for (int i = 0; i < 2; ++i) {
      auto s = co_await stranger();
      EXPECT_TRUE(s);
      if (s) strangers.push_back(std::move(*s));
    }
    // The unproved places are full: the phone still gets in, and its ping proves it.
    auto first = co_await client->connect(addr, node, alpns);
    EXPECT_TRUE(first);
    if (!first) {
      client->close();
      co_return;
    }
    EXPECT_TRUE(co_await ping(*first, good)) << "the phone was locked out by two strangers";
    // Strangers by the dozen: each closes an older stranger, never the proved connection.
    for (int i = 0; i < 12; ++i) {
      auto s = co_await stranger();
      EXPECT_TRUE(s) << "stranger " << i << " was refused";
      if (s) strangers.push_back(std::move(*s));
    }
    EXPECT_TRUE(co_await ping(*first, good)) << "the phone's proved connection was closed";
    // A second connection of the phone's, under the same flood, is admitted too.
    auto second = co_await client->connect(addr, node, alpns);
    EXPECT_TRUE(second);
    if (second) {
      EXPECT_TRUE(co_await ping(*second, good));
    }
    // The first strangers were closed to make room: nothing more is served on them.
    EXPECT_FALSE(co_await ping(strangers.front(), wrong));
    client->close();
  };
  auto ran = rt->block_on(phone());
  // The report comes with the next sweep.
  for (int i = 0; i < 1000 && reports->get().find('\n') == std::string::npos; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  server->close();
  for (int i = 0; i < 5000 && !*loop_ended; ++i) std::this_thread::sleep_for(2ms);
  ASSERT_TRUE(*loop_ended) << "the accept loop did not end with its endpoint";
  ASSERT_TRUE(ran) << ran.error();
  const std::string log = reports->get();
  // One line, whichever sweep saw the first close: the rest wait for the next minute.
  // (No regular expression: GoogleTest's own on Windows knows no brackets.)
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  // The first sweep may have seen one close or many: "connection" or "connections".
  EXPECT_THAT(log, ::testing::AllOf(
                       ::testing::StartsWith("device link: closed "),
                       ::testing::HasSubstr(" unproved connection"),
                       ::testing::EndsWith(" past the limit of 2 or their deadline\n")));
}

}  // namespace
}  // namespace qmh::link
