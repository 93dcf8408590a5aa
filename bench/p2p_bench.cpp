// The loopback QUIC link against its floors, every server in a process of its own:
//   BM_QuicRequestRoundTrip  a 100-byte request and its echo on a new stream of an open
//                            connection to p2p-echo
//   BM_QuicRequestAfterIdle  the same after the link has been idle for a millisecond
//   BM_UdpPingPong           100 bytes out and back to a UDP echo process
//   BM_QuicEcho1MiB          a 1 MiB frame and its echo on a new stream
//   BM_TcpEcho1MiB           the same over a loopback TCP connection to an echo process
//   BM_QuicConnect           a new connection's handshake
//   BM_QuicConnectAndRequest the same and its first request from the same task; what the
//                            request adds is printed as a multiple of BM_QuicRequestRoundTrip
//   BM_QuicFirstRequest      that first request alone, from the end of the handshake
// Each runs several times, interleaved with the others; the ratios of the medians are
// printed at the end.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "bench_util.h"
#include "frame.h"
#include "host_process.h"
#include "p2p/endpoint.h"

namespace {

using namespace qmh;
using namespace qmh::p2p;

constexpr auto kReceiveTimeout = std::chrono::seconds(5);

// A client connection to p2p-echo. The client's io_context runs on the benchmark's own
// thread, as the UDP and TCP baselines do their I/O there: no handoff to another thread is
// counted.
struct QuicLink {
  bench::EchoProcess server;
  asio::io_context ioc{1};
  std::optional<Endpoint> client;
  std::optional<Connection> conn;

  QuicLink() {
    auto bound = run([this]() -> asio::awaitable<bool> {
      auto ep = co_await Endpoint::builder().bind();
      if (!ep) co_return false;
      client.emplace(std::move(*ep));
      co_return true;
    }());
    if (!bound || !connect()) throw std::runtime_error("cannot connect to p2p-echo");
  }

  // A new connection in place of the one there was (which is closed).
  bool connect() {
    if (conn) conn->close();
    conn.reset();
    return run(open_connection());
  }
  // The same, and its first request from the same task, as a phone sends it: the request
  // can leave with the handshake's last flight. `request_time` is set to what the request
  // took from the moment the handshake completed.
  bool connect_and_round_trip(const std::string& payload,
                              std::chrono::steady_clock::duration& request_time) {
    if (conn) conn->close();
    conn.reset();
    return run([this, &payload, &request_time]() -> asio::awaitable<bool> {
      // Operands of co_await are named, never temporaries: GCC 12 destroys those twice.
      auto opening = open_connection();
      if (!co_await std::move(opening)) co_return false;
      const auto connected = std::chrono::steady_clock::now();
      auto first = exchange(payload);
      const bool ok = co_await std::move(first);
      request_time = std::chrono::steady_clock::now() - connected;
      co_return ok;
    }());
  }

  asio::awaitable<bool> open_connection() {
    IpAddr addr;
    addr.bytes = {127, 0, 0, 1};
    addr.port = server.port();
    std::vector<std::string> alpns{"qel-mobile/link/0"};
    auto c = co_await client->connect(addr, server.node(), alpns);
    if (!c) co_return false;
    conn.emplace(std::move(*c));
    co_return true;
  }
  ~QuicLink() {
    if (conn) conn->close();
    if (client) client->close();
    ioc.restart();
    ioc.run_for(std::chrono::seconds(1));
  }

  // Runs `task` to its end on this thread; fails the run when it takes past the receive
  // timeout.
  template <class T>
  T run(asio::awaitable<T> task) {
    std::optional<T> result;
    asio::co_spawn(ioc, std::move(task), [&](std::exception_ptr e, T value) {
      if (e) std::rethrow_exception(e);
      result.emplace(std::move(value));
    });
    ioc.restart();
    const auto deadline = std::chrono::steady_clock::now() + kReceiveTimeout;
    while (!result && std::chrono::steady_clock::now() < deadline) {
      if (ioc.run_one_until(deadline) == 0 && ioc.stopped()) ioc.restart();
    }
    if (!result) throw std::runtime_error("p2p request timed out");
    return std::move(*result);
  }

  // One frame out on a new stream, its echo back.
  bool round_trip(const std::string& payload) { return run(exchange(payload)); }
  asio::awaitable<bool> exchange(const std::string& payload) {
    auto s = co_await conn->open_bi();
    if (!s) co_return false;
    if (!co_await write_frame_payload(s->send, payload)) co_return false;
    if (!co_await s->send.finish()) co_return false;
    auto reply = co_await read_frame_payload(s->recv);
    co_return reply && reply->size() == payload.size();
  }
};

void BM_QuicRequestRoundTrip(benchmark::State& state) {
  QuicLink link;
  const std::string payload(100, 'r');
  for (auto _ : state) {
    if (!link.round_trip(payload)) return state.SkipWithError("round trip failed");
  }
}

// The same request after the link has been idle for a millisecond (not timed): the threads
// on both sides have gone to sleep, as they have by the end of a handshake, and the request
// pays for waking them, which back-to-back requests never do.
void BM_QuicRequestAfterIdle(benchmark::State& state) {
  QuicLink link;
  const std::string payload(100, 'r');
  for (auto _ : state) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const auto start = std::chrono::steady_clock::now();
    if (!link.round_trip(payload)) return state.SkipWithError("round trip failed");
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
}

// A fresh connection's handshake, and the same with its first request: the request should
// cost one round trip more, not a wait for a timer.
void BM_QuicConnect(benchmark::State& state) {
  QuicLink link;
  for (auto _ : state) {
    if (!link.connect()) return state.SkipWithError("connect failed");
  }
}

// A fresh connection and its first request, every iteration; with `request_only`, only the
// request is timed, from the end of the handshake to its reply: what it adds to the
// handshake, without the noise of two whole connections' times.
void connect_and_request(benchmark::State& state, bool request_only) {
  QuicLink link;
  const std::string payload(100, 'r');
  std::chrono::steady_clock::duration request_time{};
  for (auto _ : state) {
    if (!link.connect_and_round_trip(payload, request_time))
      return state.SkipWithError("first request failed");
    if (request_only) state.SetIterationTime(std::chrono::duration<double>(request_time).count());
  }
}

void BM_QuicConnectAndRequest(benchmark::State& state) { connect_and_request(state, false); }
void BM_QuicFirstRequest(benchmark::State& state) { connect_and_request(state, true); }

void BM_QuicEcho1MiB(benchmark::State& state) {
  QuicLink link;
  const std::string payload(MAX_FRAME_LEN, 'm');
  for (auto _ : state) {
    if (!link.round_trip(payload)) return state.SkipWithError("echo failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 2 * MAX_FRAME_LEN);
}

// A child process running `serve` on a socket until the socket ends; killed at the end.
class ChildServer {
 public:
  template <class Serve>
  ChildServer(int fd, Serve serve) {
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      serve(fd);
      ::_exit(0);
    }
  }
  ~ChildServer() {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

 private:
  pid_t pid_ = -1;
};

sockaddr_in loopback_any_port() {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// 100 bytes out to an echo process and back, blocking sockets; a datagram not answered in
// time fails the run instead of hanging it.
void BM_UdpPingPong(benchmark::State& state) {
  int server = ::socket(AF_INET, SOCK_DGRAM, 0), client = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr = loopback_any_port();
  socklen_t len = sizeof addr;
  if (::bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(server, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      ::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return state.SkipWithError("udp set-up failed");
  ChildServer echo(server, [](int fd) {
    char buf[2048];
    for (;;) {
      sockaddr_in from{};
      socklen_t flen = sizeof from;
      const ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen);
      if (n <= 0) return;
      ::sendto(fd, buf, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), flen);
    }
  });
  ::close(server);
  timeval timeout{static_cast<time_t>(kReceiveTimeout.count()), 0};
  ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  char msg[100];
  std::memset(msg, 'p', sizeof msg);
  char reply[2048];
  for (auto _ : state) {
    if (::send(client, msg, sizeof msg, 0) != static_cast<ssize_t>(sizeof msg) ||
        ::recv(client, reply, sizeof reply, 0) != static_cast<ssize_t>(sizeof msg)) {
      state.SkipWithError("a datagram was lost or not answered in time");
      break;
    }
  }
  ::close(client);
}

bool read_n(int fd, char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t r = ::read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

bool write_n(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t r = ::write(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

// Writes `out` and reads as many bytes into `in` at once, on one thread: the echo starts
// answering before the whole frame is out, so neither side may wait for the other.
bool exchange(int fd, const std::string& out, std::string& in) {
  std::size_t sent = 0, got = 0;
  while (got < in.size()) {
    pollfd p{fd, static_cast<short>(POLLIN | (sent < out.size() ? POLLOUT : 0)), 0};
    if (::poll(&p, 1, static_cast<int>(kReceiveTimeout.count() * 1000)) <= 0) return false;
    if ((p.revents & POLLOUT) && sent < out.size()) {
      const ssize_t n = ::send(fd, out.data() + sent, out.size() - sent, MSG_DONTWAIT);
      if (n < 0 && errno != EAGAIN) return false;
      if (n > 0) sent += static_cast<std::size_t>(n);
    }
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t n = ::recv(fd, in.data() + got, in.size() - got, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN)) return false;
      if (n > 0) got += static_cast<std::size_t>(n);
    }
  }
  return sent == out.size();
}

// 1 MiB out and back over a loopback TCP connection to an echo process, with a 4-byte
// length like the frames.
void BM_TcpEcho1MiB(benchmark::State& state) {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr = loopback_any_port();
  socklen_t len = sizeof addr;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || ::listen(listener, 1) != 0)
    return state.SkipWithError("tcp set-up failed");
  ChildServer echo(listener, [](int fd) {
    const int conn = ::accept(fd, nullptr, nullptr);
    int one = 1;
    ::setsockopt(conn, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::string buf(4 + MAX_FRAME_LEN, '\0');
    while (read_n(conn, buf.data(), buf.size()) && write_n(conn, buf.data(), buf.size())) {
    }
  });
  ::close(listener);
  int client = ::socket(AF_INET, SOCK_STREAM, 0);
  if (::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return state.SkipWithError("tcp connect failed");
  int one = 1;
  ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::string frame(4 + MAX_FRAME_LEN, 'm');
  frame[0] = 0;
  frame[1] = 0x10;
  frame[2] = 0;
  frame[3] = 0;
  std::string back(frame.size(), '\0');
  for (auto _ : state) {
    if (!exchange(client, frame, back)) return state.SkipWithError("tcp echo failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 2 * MAX_FRAME_LEN);
  ::close(client);
}

BENCHMARK(BM_UdpPingPong)->UseRealTime();
BENCHMARK(BM_QuicRequestRoundTrip)->UseRealTime();
BENCHMARK(BM_QuicRequestAfterIdle)->UseManualTime();
BENCHMARK(BM_QuicConnect)->UseRealTime();
BENCHMARK(BM_QuicConnectAndRequest)->UseRealTime();
BENCHMARK(BM_QuicFirstRequest)->UseManualTime();
BENCHMARK(BM_TcpEcho1MiB)->UseRealTime();
BENCHMARK(BM_QuicEcho1MiB)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return bench::run_interleaved(argc, argv, [](bench::MedianReporter& reporter) {
    reporter.print_ratio("BM_QuicRequestRoundTrip/real_time", "BM_UdpPingPong/real_time", 5.0);
    reporter.print_excess_ratio("BM_QuicConnectAndRequest/real_time", "BM_QuicConnect/real_time",
                                "BM_QuicRequestRoundTrip/real_time", 1.5);
    reporter.print_ratio("BM_QuicFirstRequest/manual_time", "BM_QuicRequestRoundTrip/real_time",
                         1.5);
    reporter.print_ratio("BM_QuicFirstRequest/manual_time", "BM_QuicRequestAfterIdle/manual_time");
    reporter.print_ratio("BM_QuicEcho1MiB/real_time", "BM_TcpEcho1MiB/real_time");
  });
}
