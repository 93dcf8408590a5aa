// Strangers against `qel-mobile-host run` (fake-qel as its tool), on loopback: peers without
// the pair token try to lock a paired phone out, or to make the host hold memory. While each
// attack runs, the phone probes every 300 ms: a new connection from a new endpoint and one
// ping on it, timed from the start of the connect to the pong (5 s at most; a probe that
// fails counts as 5 s).
//   counters: probes, p50_ms, p90_ms, max_ms, within_2s (the fraction of probes answered
//   within 2 s), rss_peak_mb (the host's peak resident size during the attack, less its size
//   before), rss_end_mb (its size after, less its size before), attack (handshakes or
//   datagrams sent)
//   BM_HalfOpen/N        N client Initials every 100 ms, nothing after them, for 9 s
//   BM_WrongTokenHeld/N  N connections that send a ping with a wrong token, then another one
//                        every 5 s to stay alive, and connect again once closed, for 9 s
//   BM_Churn             7,000 handshakes, 32 at a time, in turn: half-open; a wrong-token
//                        ping, then close; a wrong pinned node id; a handshake, then close
//   BM_Handshakes        4,000 handshakes that close after it plus 5,000 with a wrong pinned
//                        node id, 16 at a time
//   BM_Junk              200,000 datagrams of random bytes
// QMH_BENCH_HOST=<path> runs another build's qel-mobile-host (to measure before a change).
#include <benchmark/benchmark.h>

#include <sodium.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host_process.h"
#include "hostile.h"
#include "link_host.h"
#include "runtime/runtime.h"

namespace {

using namespace qmh;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using bench::HostProcess;
using qmh::testing::ping_json;
using qmh::testing::request_on;

constexpr auto kProbePeriod = 300ms;
constexpr auto kProbeTimeout = 5s;
constexpr auto kTimedAttack = 9s;

const std::vector<std::string>& alpns() {
  static const std::vector<std::string> a{std::string(link::LINK_ALPN)};
  return a;
}

p2p::IpAddr loopback(std::uint16_t port) {
  p2p::IpAddr a;
  a.bytes = {127, 0, 0, 1};
  a.port = port;
  return a;
}

// One probe of the phone: milliseconds to a pong on a new connection, or why there was none.
struct Probe {
  std::optional<double> ms;
  std::string failure;
};

Probe probe(const HostProcess& host) {
  bench::PhoneIo io;
  const auto start = Clock::now();
  auto failure = std::make_shared<std::string>("timed out");
  auto task = [&]() -> asio::awaitable<bool> {
    auto bound = co_await p2p::Endpoint::builder().bind();
    if (!bound) co_return false;
    io.ep.emplace(std::move(*bound));
    auto conn = co_await io.ep->connect(loopback(host.port()), host.node(), alpns());
    if (!conn) {
      *failure = "connect: " + conn.error().text;
      co_return false;
    }
    auto reply = co_await request_on(*conn, ping_json(host.token()));
    conn->close();
    if (!reply || *reply != qmh::testing::kPong) *failure = "ping: " + reply.value_or("no reply");
    co_return reply && *reply == qmh::testing::kPong;
  };
  auto done = asio::co_spawn(io.io, task(), asio::use_future);
  const bool ready = done.wait_for(kProbeTimeout) == std::future_status::ready;
  const bool answered = ready && done.get();
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  io.stop();
  if (!answered) return {std::nullopt, ready ? *failure : "timed out"};
  return {ms, {}};
}

// The host's figures before the attack and the phone's probes during it.
class Measure {
 public:
  explicit Measure(const HostProcess& host) : host_(host) {
    // The host's link settles: one probe before the figures are taken.
    (void)probe(host_).ms;
    std::this_thread::sleep_for(200ms);
    before_kib_ = bench::status_kib(host_.pid(), "VmRSS");
    bench::reset_peak(host_.pid());
  }

  // Probes every kProbePeriod until `done()` holds and at least `min_probes` have run.
  template <class Done>
  void probe_until(Done done, int min_probes) {
    while (static_cast<int>(ms_.size()) < min_probes || !done()) {
      const auto next = Clock::now() + kProbePeriod;
      auto got = probe(host_);
      ms_.push_back(got.ms.value_or(std::chrono::duration<double, std::milli>(kProbeTimeout).count()));
      answered_ += got.ms && *got.ms <= 2000.0 ? 1 : 0;
      if (!got.ms) ++failures_[got.failure];
      std::this_thread::sleep_until(next);
    }
  }

  void report(benchmark::State& state, double attack) {
    std::vector<double> sorted = ms_;
    std::ranges::sort(sorted);
    auto at = [&](double q) { return sorted[static_cast<std::size_t>(q * (sorted.size() - 1))]; };
    state.counters["probes"] = static_cast<double>(sorted.size());
    state.counters["p50_ms"] = at(0.5);
    state.counters["p90_ms"] = at(0.9);
    state.counters["max_ms"] = sorted.back();
    state.counters["within_2s"] = static_cast<double>(answered_) / static_cast<double>(sorted.size());
    const long peak = bench::status_kib(host_.pid(), "VmHWM");
    const long end = bench::status_kib(host_.pid(), "VmRSS");
    state.counters["rss_peak_mb"] = static_cast<double>(peak - before_kib_) / 1024.0;
    state.counters["rss_end_mb"] = static_cast<double>(end - before_kib_) / 1024.0;
    state.counters["attack"] = attack;
    for (const auto& [why, n] : failures_) std::fprintf(stderr, "  %d probes failed: %s\n", n, why.c_str());
  }

 private:
  const HostProcess& host_;
  long before_kib_ = 0;
  std::vector<double> ms_;
  int answered_ = 0;
  std::map<std::string, int> failures_;
};

// A thread that runs `body(stop)` until told to stop.
class Attacker {
 public:
  template <class Body>
  explicit Attacker(Body body) : thread_([this, body] { body(stop_); }) {}
  ~Attacker() { stop(); }
  void stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void BM_HalfOpen(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    HostProcess host([](const std::filesystem::path&) {});
    Measure m(host);
    std::atomic<long> sent{0};
    Attacker flood([&](std::atomic<bool>& stop) {
      qmh::testing::HalfOpen peer(host.port());
      while (!stop.load()) {
        const auto next = Clock::now() + 100ms;
        for (int i = 0; i < n; ++i) sent += peer.send_one() ? 1 : 0;
        std::this_thread::sleep_until(next);
      }
    });
    std::this_thread::sleep_for(300ms);
    const auto until = Clock::now() + kTimedAttack;
    m.probe_until([&] { return Clock::now() >= until; }, 0);
    flood.stop();
    m.report(state, static_cast<double>(sent.load()));
  }
}
BENCHMARK(BM_HalfOpen)->Arg(64)->Arg(200)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Peers on an io_context of one thread, with one endpoint, running `tasks` copies of a task.
struct PeerIo : bench::PhoneIo {
  std::atomic<bool> stop_flag{false};
  std::atomic<long> handshakes{0};
  std::atomic<int> running{0};

  // `make(i)` gives the i-th task; it calls a coroutine function, whose parameters are
  // copied into its frame (a coroutine lambda's captures would not outlive `make`).
  template <class Make>
  void start(int tasks, Make make) {
    auto bound = run([]() -> asio::awaitable<std::optional<p2p::Endpoint>> {
      auto b = co_await p2p::Endpoint::builder().bind();
      if (!b) co_return std::nullopt;
      co_return std::move(*b);
    }());
    if (!bound) throw std::runtime_error("peer bind failed");
    ep.emplace(std::move(*bound));
    for (int i = 0; i < tasks; ++i) {
      ++running;
      asio::co_spawn(io, make(i), [this](std::exception_ptr) { --running; });
    }
  }
  ~PeerIo() {
    stop_flag.store(true);
    asio::post(io, [this] {
      if (ep) ep->close();
    });
    work.reset();
    // The io thread ends once the endpoint is closed and the tasks have seen it; a wait
    // that outlives that is cut short, so that one stuck peer cannot hold up the figures.
    const auto deadline = Clock::now() + 15s;
    while (!io.stopped() && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
    if (!io.stopped()) {
      std::fprintf(stderr, "admission_bench: %d peer tasks still waiting; stopped\n", running.load());
      io.stop();
    }
    stop();
  }
};

// Connects, sends a ping with a wrong token and another one every 5 s to keep the connection
// from going idle (as PINGs would), and connects again once the host has closed it.
asio::awaitable<void> hold_wrong_token(PeerIo& peers, p2p::IpAddr addr, p2p::NodeId node) {
  asio::steady_timer pause(peers.io);
  while (!peers.stop_flag.load()) {
    auto conn = co_await peers.ep->connect(addr, node, alpns());
    ++peers.handshakes;
    if (!conn) continue;
    while (!peers.stop_flag.load()) {
      auto reply = co_await request_on(*conn, ping_json("not-the-pair-token"));
      if (!reply) break;
      for (int i = 0; i < 50 && !peers.stop_flag.load(); ++i) {
        pause.expires_after(100ms);
        co_await pause.async_wait(asio::use_awaitable);
      }
    }
    conn->close();
  }
}

void BM_WrongTokenHeld(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    HostProcess host([](const std::filesystem::path&) {});
    Measure m(host);
    PeerIo peers;
    const p2p::IpAddr addr = loopback(host.port());
    const p2p::NodeId node = host.node();
    peers.start(n, [&](int) { return hold_wrong_token(peers, addr, node); });
    std::this_thread::sleep_for(1s);
    const auto until = Clock::now() + kTimedAttack;
    m.probe_until([&] { return Clock::now() >= until; }, 0);
    peers.stop_flag.store(true);
    m.report(state, static_cast<double>(peers.handshakes.load()));
  }
}
BENCHMARK(BM_WrongTokenHeld)->Arg(64)->Arg(200)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

using Kind = std::function<asio::awaitable<void>(PeerIo&, const HostProcess&, long)>;

// Takes the next number below `total` and runs `kind` with it, until none is left.
asio::awaitable<void> handshake_task(PeerIo& peers, const HostProcess& host,
                                     std::shared_ptr<std::atomic<long>> next, long total, Kind kind) {
  for (long i = (*next)++; i < total && !peers.stop_flag.load(); i = (*next)++) {
    co_await kind(peers, host, i);
    ++peers.handshakes;
  }
}

// `total` handshakes by `tasks` tasks, each of the kind its number gives.
void handshakes(benchmark::State& state, long total, int tasks, Kind kind) {
  for (auto _ : state) {
    HostProcess host([](const std::filesystem::path&) {});
    Measure m(host);
    PeerIo peers;
    auto next = std::make_shared<std::atomic<long>>(0);
    peers.start(tasks, [&](int) { return handshake_task(peers, host, next, total, kind); });
    m.probe_until([&] { return peers.running.load() == 0; }, 10);
    m.report(state, static_cast<double>(peers.handshakes.load()));
  }
}

asio::awaitable<void> connect_and(PeerIo& peers, const HostProcess& host, bool wrong_pin,
                                  std::optional<std::string> request) {
  p2p::NodeId node = host.node();
  if (wrong_pin) node[0] ^= 0xff;
  auto conn = co_await peers.ep->connect(loopback(host.port()), node, alpns());
  if (!conn) co_return;
  if (request) (void)co_await request_on(*conn, *request);
  conn->close();
}

asio::awaitable<void> churn_one(std::shared_ptr<std::optional<qmh::testing::HalfOpen>> half_open,
                                PeerIo& peers, const HostProcess& host, long i) {
  switch (i % 4) {
    case 0:
      if (!*half_open) half_open->emplace(host.port());
      (void)(*half_open)->send_one();
      break;
    case 1:
      co_await connect_and(peers, host, false, ping_json("not-the-pair-token"));
      break;
    case 2:
      co_await connect_and(peers, host, true, std::nullopt);
      break;
    default:
      co_await connect_and(peers, host, false, std::nullopt);
      break;
  }
}

void BM_Churn(benchmark::State& state) {
  auto half_open = std::make_shared<std::optional<qmh::testing::HalfOpen>>();
  handshakes(state, 7000, 32, [half_open](PeerIo& peers, const HostProcess& host, long i) {
    return churn_one(half_open, peers, host, i);
  });
}
BENCHMARK(BM_Churn)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Handshakes(benchmark::State& state) {
  // 4 of every 9 complete, the other 5 pin another node id.
  handshakes(state, 9000, 16, [](PeerIo& peers, const HostProcess& host, long i) {
    return connect_and(peers, host, i % 9 >= 4, std::nullopt);
  });
}
BENCHMARK(BM_Handshakes)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Junk(benchmark::State& state) {
  constexpr long kDatagrams = 200'000;
  for (auto _ : state) {
    HostProcess host([](const std::filesystem::path&) {});
    Measure m(host);
    std::atomic<long> sent{0};
    std::atomic<bool> done{false};
    Attacker junk([&](std::atomic<bool>& stop) {
      asio::io_context io;
      asio::ip::udp::socket s(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
      const asio::ip::udp::endpoint to(asio::ip::address_v4::loopback(), host.port());
      std::vector<std::uint8_t> buf(1200);
      for (long i = 0; i < kDatagrams && !stop.load(); ++i) {
        const std::size_t len = 1 + randombytes_uniform(static_cast<std::uint32_t>(buf.size()));
        randombytes_buf(buf.data(), len);
        if (i % 2 == 0) buf[0] |= 0xc0;  // a long header, as an Initial has
        std::error_code ec;
        s.send_to(asio::buffer(buf.data(), len), to, 0, ec);
        if (!ec) ++sent;
        if (i % 64 == 63) std::this_thread::yield();
      }
      done.store(true);
    });
    m.probe_until([&] { return done.load(); }, 10);
    junk.stop();
    m.report(state, static_cast<double>(sent.load()));
  }
}
BENCHMARK(BM_Junk)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
