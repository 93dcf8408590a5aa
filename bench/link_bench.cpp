// A request's round trip over the loopback QUIC link through the real device link: the
// phone opens a stream, sends one ping frame and reads the pong and the end of the stream;
// the host reads, authorises, runs the handler on its blocking pool and replies.
//   BM_PingOnOpenConnection  one stream per request on one connection
//   BM_PingOnNewConnection   a handshake per request as well
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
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


// One request on a new stream of `conn`; true when the reply was a pong.
asio::awaitable<bool> ping(p2p::Connection& conn) {
  static const std::string request = framed(std::string(R"({"rpc":"ping","token":")") + kToken + "\"}");
  auto s = co_await conn.open_bi();
  if (!s) co_return false;
  auto bytes = std::as_bytes(std::span(request.data(), request.size()));
  if (!co_await write_all(s->send, bytes)) co_return false;
  (void)co_await s->send.finish();
  auto reply = co_await read_frame_payload(s->recv);
  if (!reply || *reply != R"({"result":"pong"})") co_return false;
  std::array<std::byte, 1> end{};
  auto n = co_await s->recv.read_some(end);
  co_return n && *n == 0;
}

asio::awaitable<bool> close(p2p::Connection conn) {
  conn.close();
  co_return true;
}

using Client = bench::PhoneIo;

void BM_PingOnOpenConnection(benchmark::State& state) {
  LinkHost host;
  Client client;
  auto conn = client.run(host.connect(client.ep));
  if (!conn) return state.SkipWithError("connect failed");
  for (auto _ : state) {
    if (!client.run(ping(*conn))) return state.SkipWithError("ping failed");
  }
  state.SetItemsProcessed(state.iterations());
  client.run(close(std::move(*conn)));
}
BENCHMARK(BM_PingOnOpenConnection)->UseRealTime();

void BM_PingOnNewConnection(benchmark::State& state) {
  LinkHost host;
  Client client;
  for (auto _ : state) {
    auto conn = client.run(host.connect(client.ep));
    if (!conn) return state.SkipWithError("connect failed");
    if (!client.run(ping(*conn))) return state.SkipWithError("ping failed");
    client.run(close(std::move(*conn)));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PingOnNewConnection)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
