// The loopback QUIC link against its floors: a 100-byte request and reply on a new stream of
// an established connection against a plain UDP ping-pong, and a 1 MiB echo against the same
// over a loopback TCP socket. Each pair runs in one process, side by side; the ratios are
// printed at the end.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "frame.h"
#include "p2p/endpoint.h"
#include "p2p_echo_server.h"

namespace {

using namespace qmh;
using namespace qmh::p2p;

const std::string kAlpn = "qel-mobile/link/0";

using echo::accept_loop;

// A server endpoint and a client connection to it, each on its own io_context thread.
struct QuicLink {
  asio::io_context server_ioc, client_ioc;
  std::shared_ptr<Endpoint> server, client;
  Connection conn;
  std::thread server_thread, client_thread;
  decltype(asio::make_work_guard(server_ioc)) server_work = asio::make_work_guard(server_ioc);
  decltype(asio::make_work_guard(client_ioc)) client_work = asio::make_work_guard(client_ioc);

  QuicLink() {
    server_thread = std::thread([this] { server_ioc.run(); });
    client_thread = std::thread([this] { client_ioc.run(); });
    SecretKey key{};
    key.fill(5);
    auto bound = asio::co_spawn(server_ioc, [key]() -> asio::awaitable<std::shared_ptr<Endpoint>> {
      auto b = Endpoint::builder();
      std::vector<std::string> alpns{kAlpn};
      b.secret_key(key).alpns(alpns);
      auto ep = co_await b.bind();
      std::shared_ptr<Endpoint> out = std::make_shared<Endpoint>(std::move(*ep));
      co_return out;
    }, asio::use_future).get();
    server = bound;
    asio::co_spawn(server_ioc, accept_loop(server), asio::detached);
    NodeId node = server->node_id();
    std::uint16_t port = server->port();
    auto made = asio::co_spawn(client_ioc, [this, node, port]() -> asio::awaitable<bool> {
      auto b = Endpoint::builder();
      auto ep = co_await b.bind();
      client = std::make_shared<Endpoint>(std::move(*ep));
      IpAddr addr;
      addr.bytes = {127, 0, 0, 1};
      addr.port = port;
      std::vector<std::string> alpns{kAlpn};
      auto c = co_await client->connect(addr, node, alpns);
      if (!c) co_return false;
      conn = std::move(*c);
      co_return true;
    }, asio::use_future).get();
    if (!made) std::abort();
  }

  ~QuicLink() {
    asio::post(client_ioc, [this] {
      conn = Connection();
      client->close();
    });
    asio::post(server_ioc, [this] { server->close(); });
    client_work.reset();
    server_work.reset();
    client_thread.join();
    server_thread.join();
  }

  // One frame out on a new stream, its echo back.
  bool round_trip(const std::string& payload) {
    return asio::co_spawn(client_ioc, [this, &payload]() -> asio::awaitable<bool> {
      auto s = co_await conn.open_bi();
      if (!s) co_return false;
      auto wrote = co_await write_frame_payload(s->send, payload);
      if (!wrote) co_return false;
      auto finished = co_await s->send.finish();
      if (!finished) co_return false;
      auto reply = co_await read_frame_payload(s->recv);
      bool ok = reply && reply->size() == payload.size();
      co_return ok;
    }, asio::use_future).get();
  }
};

void BM_QuicRequestRoundTrip(benchmark::State& state) {
  QuicLink link;
  std::string payload(100, 'r');
  for (auto _ : state) {
    if (!link.round_trip(payload)) {
      state.SkipWithError("round trip failed");
      break;
    }
  }
}

void BM_QuicEcho1MiB(benchmark::State& state) {
  QuicLink link;
  std::string payload(MAX_FRAME_LEN, 'm');
  for (auto _ : state) {
    if (!link.round_trip(payload)) state.SkipWithError("echo failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 2 * MAX_FRAME_LEN);
}

// Plain UDP ping-pong on loopback: 100 bytes out, 100 bytes back, blocking sockets.
void BM_UdpPingPong(benchmark::State& state) {
  int a = socket(AF_INET, SOCK_DGRAM, 0), b = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(b, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(b, reinterpret_cast<sockaddr*>(&addr), &len);
  connect(a, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  std::thread echo([b] {
    char buf[2048];
    for (;;) {
      sockaddr_in from{};
      socklen_t flen = sizeof from;
      ssize_t n = recvfrom(b, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen);
      if (n <= 0 || (n == 1 && buf[0] == 'q')) return;
      sendto(b, buf, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), flen);
    }
  });
  char msg[100];
  std::memset(msg, 'p', sizeof msg);
  char reply[2048];
  for (auto _ : state) {
    send(a, msg, sizeof msg, 0);
    recv(a, reply, sizeof reply, 0);
  }
  send(a, "q", 1, 0);
  echo.join();
  close(a);
  close(b);
}

// 1 MiB out and back over a loopback TCP connection, with a 4-byte length like the frames.
void BM_TcpEcho1MiB(benchmark::State& state) {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  listen(listener, 1);
  int client = socket(AF_INET, SOCK_STREAM, 0);
  connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  int server = accept(listener, nullptr, nullptr);
  int one = 1;
  setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  auto read_n = [](int fd, char* p, std::size_t n) {
    while (n > 0) {
      ssize_t r = read(fd, p, n);
      if (r <= 0) return false;
      p += r;
      n -= static_cast<std::size_t>(r);
    }
    return true;
  };
  auto write_n = [](int fd, const char* p, std::size_t n) {
    while (n > 0) {
      ssize_t r = write(fd, p, n);
      if (r <= 0) return false;
      p += r;
      n -= static_cast<std::size_t>(r);
    }
    return true;
  };
  std::thread echo([&] {
    std::string buf(MAX_FRAME_LEN, '\0');
    char prefix[4];
    while (read_n(server, prefix, 4) && read_n(server, buf.data(), MAX_FRAME_LEN)) {
      write_n(server, prefix, 4);
      write_n(server, buf.data(), MAX_FRAME_LEN);
    }
  });
  std::string payload(MAX_FRAME_LEN, 'm'), back(MAX_FRAME_LEN, '\0');
  char prefix[4] = {0, 0x10, 0, 0};
  for (auto _ : state) {
    write_n(client, prefix, 4);
    std::thread writer([&] { write_n(client, payload.data(), MAX_FRAME_LEN); });
    read_n(client, prefix, 4);
    read_n(client, back.data(), MAX_FRAME_LEN);
    writer.join();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 2 * MAX_FRAME_LEN);
  shutdown(client, SHUT_WR);
  echo.join();
  close(client);
  close(server);
  close(listener);
}

BENCHMARK(BM_UdpPingPong)->UseRealTime();
BENCHMARK(BM_QuicRequestRoundTrip)->UseRealTime();
BENCHMARK(BM_TcpEcho1MiB)->UseRealTime();
BENCHMARK(BM_QuicEcho1MiB)->UseRealTime();

// Prints the runs as usual and keeps each one's real time per iteration.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.iterations > 0) times[r.benchmark_name()] = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto ratio = [&](const char* quic, const char* floor) {
    auto q = reporter.times.find(std::string(quic) + "/real_time");
    auto f = reporter.times.find(std::string(floor) + "/real_time");
    if (q == reporter.times.end() || f == reporter.times.end() || f->second <= 0) return;
    std::printf("%s / %s = %.2fx\n", quic, floor, q->second / f->second);
  };
  ratio("BM_QuicRequestRoundTrip", "BM_UdpPingPong");
  ratio("BM_QuicEcho1MiB", "BM_TcpEcho1MiB");
  benchmark::Shutdown();
  return 0;
}
