// Memory that peers can pin before they are authorised: 40 connections of 125 streams each
// announce a request frame of the largest size and drip its bytes, while a phone pings. The
// host's resident memory is read from /proc before and after; the growth counts the client
// side as well, so it bounds what the host holds from above.
//   BM_DrippingStreams  counters: rss_connections_mb (40 idle connections), rss_streams_mb
//                       (growth by the streams, after two drips each), pings (answered while
//                       the streams hang; all of them must be)
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <thread>

#include <asio/use_future.hpp>

#include "follow.h"
#include "frame.h"
#include "history.h"
#include "link/device_link.h"
#include "link/serve.h"
#include "framed.h"
#include "link_host.h"
#include "p2p/endpoint.h"
#include "spool.h"

namespace {

using namespace qmh;

using bench::kToken;
using bench::LinkHost;
using qmh::testing::framed;
constexpr int kConnections = 40;
constexpr int kStreamsPerConnection = 125;

double rss_mb() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1 << 20);
}

asio::awaitable<bool> ping(p2p::Connection& conn) {
  static const std::string request =
      framed(std::string(R"({"rpc":"ping","token":")") + kToken + "\"}");
  auto s = co_await conn.open_bi();
  if (!s) co_return false;
  if (!co_await write_all(s->send, std::as_bytes(std::span(request)))) co_return false;
  (void)co_await s->send.finish();
  auto reply = co_await read_frame_payload(s->recv);
  co_return reply && *reply == R"({"result":"pong"})";
}

// The peers: their own endpoint on an io_context of one thread.
struct Peers : bench::PhoneIo {
  std::vector<p2p::Connection> conns;
  std::vector<p2p::BiStream> streams;

  ~Peers() {
    stop([this] {
      streams.clear();
      conns.clear();
    });
  }

  // Opens the streams of connection `c` and sends each the length of the largest frame.
  asio::awaitable<bool> open_dripping(std::size_t c) {
    std::array<std::byte, 4> length{};
    const auto n = static_cast<std::uint32_t>(MAX_FRAME_LEN);
    for (int i = 0; i < 4; ++i) length[i] = static_cast<std::byte>(n >> (24 - 8 * i) & 0xff);
    for (int i = 0; i < kStreamsPerConnection; ++i) {
      auto s = co_await conns[c].open_bi();
      if (!s) co_return false;
      if (!co_await write_all(s->send, std::span<const std::byte>(length))) co_return false;
      streams.push_back(std::move(*s));
    }
    co_return true;
  }

  // One more byte on every stream.
  asio::awaitable<bool> drip() {
    const std::array<std::byte, 1> one{std::byte{' '}};
    for (auto& s : streams)
      if (!co_await write_all(s.send, std::span<const std::byte>(one))) co_return false;
    co_return true;
  }

  // A ping on every connection: answered once the host has taken in what came before it.
  asio::awaitable<int> ping_all() {
    int ok = 0;
    for (auto& c : conns) ok += co_await ping(c) ? 1 : 0;
    co_return ok;
  }
};

void BM_DrippingStreams(benchmark::State& state) {
  for (auto _ : state) {
    LinkHost host;
    Peers peers;
    auto phone = peers.run(host.connect(peers.ep));
    if (!phone || !peers.run(ping(*phone))) return state.SkipWithError("phone ping failed");
    const double start = rss_mb();
    for (int c = 0; c < kConnections; ++c) {
      auto conn = peers.run(host.connect(peers.ep));
      if (!conn) return state.SkipWithError("connect failed");
      peers.conns.push_back(std::move(*conn));
    }
    if (peers.run(peers.ping_all()) != kConnections) return state.SkipWithError("ping failed");
    const double connected = rss_mb();
    for (std::size_t c = 0; c < peers.conns.size(); ++c)
      if (!peers.run(peers.open_dripping(c))) return state.SkipWithError("stream failed");
    int pings = peers.run(ping(*phone)) ? 1 : 0;
    for (int round = 0; round < 2; ++round) {
      if (!peers.run(peers.drip())) return state.SkipWithError("drip failed");
      if (peers.run(peers.ping_all()) != kConnections) return state.SkipWithError("ping failed");
      pings += peers.run(ping(*phone)) ? 1 : 0;
    }
    const double dripping = rss_mb();
    state.counters["rss_connections_mb"] = connected - start;
    state.counters["rss_streams_mb"] = dripping - connected;
    state.counters["streams"] = static_cast<double>(peers.streams.size());
    state.counters["pings"] = pings;
    if (pings != 3) state.SkipWithError("the phone's ping was not answered");
  }
}
BENCHMARK(BM_DrippingStreams)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
