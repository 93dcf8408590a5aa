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
#include "p2p/endpoint.h"
#include "spool.h"

namespace {

using namespace qmh;

constexpr const char* kToken = "bench-token-0123456789abcdefghijklmnopqrstu";

// A host's device link on loopback, over stores in a scratch directory.
struct LinkHost {
  std::filesystem::path dir;
  std::unique_ptr<runtime::Runtime> rt;
  p2p::NodeId node{};
  std::uint16_t port = 0;

  LinkHost() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qmh-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
    dir = tmpl;
    auto built = runtime::Runtime::build();
    if (!built) throw std::runtime_error(built.error());
    rt = std::move(*built);

    link::LinkContext ctx;
    ctx.endpoint_id = "bench";
    ctx.token = kToken;
    ctx.list = std::make_shared<const ListBackend>([] { return ToolResult("{}"); });
    ctx.send = std::make_shared<const SendBackend>(
        [](std::string_view, std::string_view, std::string_view, std::string_view) {
          return SendOutcome::of(SendOutcome::Kind::Sent);
        });
    ctx.digest = std::make_shared<const DigestBackend>(
        [](std::string_view, std::optional<std::uint64_t>) { return ToolResult("{}"); });
    ctx.history = History::open(dir).value();
    ctx.spool = Spool::open(dir).value();
    ctx.followers = FollowerRegistry::create("qel");

    std::array<std::uint8_t, 32> seed{};
    for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i * 7 + 1);
    link::LinkIdentity identity{link::SecretKey(seed), kToken};
    auto bind = [&]() -> asio::awaitable<std::optional<p2p::Endpoint>> {
      auto ep = co_await link::bind_endpoint(identity);
      if (!ep) co_return std::nullopt;
      co_return std::move(*ep);
    };
    auto ep = rt->block_on(bind());
    if (!ep || !*ep) throw std::runtime_error("bind failed");
    node = (*ep)->node_id();
    port = (*ep)->port();
    rt->spawn(link::accept_loop(std::move(**ep), ctx, *rt));
  }
  ~LinkHost() {
    rt.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

p2p::IpAddr loopback(std::uint16_t port) {
  p2p::IpAddr a;
  a.bytes = {127, 0, 0, 1};
  a.port = port;
  return a;
}

std::vector<std::string> alpns() { return {std::string(link::LINK_ALPN)}; }

std::string ping_frame() {
  std::string payload = std::string(R"({"rpc":"ping","token":")") + kToken + "\"}";
  std::string out;
  const auto n = static_cast<std::uint32_t>(payload.size());
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(n >> shift & 0xff));
  return out + payload;
}

// One request on a new stream of `conn`; true when the reply was a pong.
asio::awaitable<bool> ping(p2p::Connection& conn) {
  static const std::string request = ping_frame();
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

// The phone: its own endpoint on an io_context of one thread, as a phone app has.
asio::awaitable<bool> close(p2p::Connection conn) {
  conn.close();
  co_return true;
}

struct Client {
  asio::io_context io;
  decltype(asio::make_work_guard(io)) work = asio::make_work_guard(io);
  std::thread thread{[this] { io.run(); }};
  std::optional<p2p::Endpoint> ep;

  ~Client() {
    asio::post(io, [this] {
      if (ep) ep->close();
    });
    work.reset();
    thread.join();
  }
  template <class T>
  T run(asio::awaitable<T> task) {
    return asio::co_spawn(io, std::move(task), asio::use_future).get();
  }

  asio::awaitable<std::optional<p2p::Connection>> connect(const LinkHost& host) {
    if (!ep) {
      auto b = p2p::Endpoint::builder();
      auto bound = co_await b.bind();
      if (!bound) co_return std::nullopt;
      ep.emplace(std::move(*bound));
    }
    auto protocols = alpns();
    auto conn = co_await ep->connect(loopback(host.port), host.node, protocols);
    if (!conn) co_return std::nullopt;
    co_return std::move(*conn);
  }
};

void BM_PingOnOpenConnection(benchmark::State& state) {
  LinkHost host;
  Client client;
  auto conn = client.run(client.connect(host));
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
    auto conn = client.run(client.connect(host));
    if (!conn) return state.SkipWithError("connect failed");
    if (!client.run(ping(*conn))) return state.SkipWithError("ping failed");
    client.run(close(std::move(*conn)));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PingOnNewConnection)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
