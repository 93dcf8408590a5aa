#include "link/device_link.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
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

TEST(RefusalReport, OneLinePerPeriodCountingEveryRefusal) {
  RefusalReport report(64);
  const Clock::time_point start = Clock::time_point{} + 1h;
  struct Step {
    std::chrono::seconds at;
    std::optional<std::string> line;
  };
  const Step steps[] = {
      {0s, "device link: refused 1 connection past the limit of 64\n"},
      {1s, std::nullopt},
      {59s, std::nullopt},
      {60s, "device link: refused 3 connections past the limit of 64\n"},
      {61s, std::nullopt},
      {300s, "device link: refused 2 connections past the limit of 64\n"},
      {360s, "device link: refused 1 connection past the limit of 64\n"},
  };
  for (const auto& step : steps) EXPECT_EQ(report.refused(start + step.at), step.line) << step.at.count();
}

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

TEST_F(DeviceLinkTest, ConnectionsPastTheLimitAreRefusedUntilOneEnds) {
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
  auto loop = [](std::shared_ptr<p2p::Endpoint> ep, LinkContext c, runtime::Runtime& r,
                 std::shared_ptr<std::atomic<bool>> ended) -> asio::awaitable<void> {
    co_await serve_connections(*ep, std::move(c), r, 2);
    *ended = true;
  };
  rt->spawn(loop(server, ctx, *rt, loop_ended));

  ::testing::internal::CaptureStderr();
  auto phone = [&]() -> asio::awaitable<void> {
    auto builder = p2p::Endpoint::builder();
    auto client = co_await builder.bind();
    EXPECT_TRUE(client);
    if (!client) co_return;
    p2p::IpAddr addr;
    addr.bytes = {127, 0, 0, 1};
    addr.port = port;
    const std::vector<std::string> alpns{std::string(LINK_ALPN)};
    const std::string request = ping_frame(kToken);

    auto first = co_await client->connect(addr, node, alpns);
    auto second = co_await client->connect(addr, node, alpns);
    EXPECT_TRUE(first && second);
    if (!first || !second) {
      client->close();
      co_return;
    }
    EXPECT_TRUE(co_await ping(*first, request));
    EXPECT_TRUE(co_await ping(*second, request));
    // A third is closed at once; nothing on it is served.
    auto third = co_await client->connect(addr, node, alpns);
    if (third) {
      EXPECT_FALSE(co_await ping(*third, request)) << "a third connection was served";
    }

    // Once one ends, its place is free again; the host notices the end a moment later, and
    // until then a new connection is still one too many: the handshake completes, and the
    // host closes it unserved.
    first->close();
    bool served = false;
    for (int attempt = 0; attempt < 500 && !served; ++attempt) {
      auto tried = co_await client->connect(addr, node, alpns);
      if (tried) {
        served = co_await ping(*tried, request);
        if (!served) tried->close();
      }
      if (!served) co_await runtime::sleep_for(20ms);
    }
    EXPECT_TRUE(served) << "no connection was served after one of two ended";
    EXPECT_TRUE(co_await ping(*second, request));
    client->close();
  };
  auto ran = rt->block_on(phone());
  const std::string log = ::testing::internal::GetCapturedStderr();
  server->close();
  for (int i = 0; i < 5000 && !*loop_ended; ++i) std::this_thread::sleep_for(2ms);
  ASSERT_TRUE(*loop_ended) << "the accept loop did not end with its endpoint";
  ASSERT_TRUE(ran) << ran.error();
  // However many attempts were refused, within a minute they make one line.
  EXPECT_EQ(log, "device link: refused 1 connection past the limit of 2\n");
}

}  // namespace
}  // namespace qmh::link
