// Drains held up by a phone that stops reading, through a running `qel-mobile-host run`.
// The holder opens a spool-drain of d1 whose reply (about 1 MiB) is larger than its stream
// window, never reads it, and keeps its connection alive with a ping every 5 s (so do the
// phones below whose drains wait that long).
//   BM_StuckHolderDelay  a second drain of d1 from another connection, 1 s after the
//                        holder's: seconds until its reply's first bytes and until all of it
//                        (second_first_bytes_s, second_drain_s; -1 when none came within 90 s,
//                        after which the holder closes its connection). Then d1 is drained to
//                        the end: every entry must come exactly once.
//   BM_WaiterCpu/N       N drains of d1 waiting behind the holder (32 to a connection): the
//                        host's CPU over 5 s with none (idle_cpu_pct), while they wait
//                        (waiting_cpu_pct), and 40 s after their phones went silent without a
//                        close (gone_cpu_pct), as a percentage of one CPU from /proc/<pid>/stat.
//                        Then the holder closes and d1 is drained to the end, as above.
// One repetition each: every run takes a minute or more.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include "frame.h"
#include "framed.h"
#include "host_process.h"
#include "link/device_link.h"
#include "p2p/endpoint.h"
#include "records.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kDevice = "d1";
constexpr std::size_t kEntries = 20'000;  // about 2.6 MB: three replies of a full frame
constexpr int kStreamsPerConnection = 32;

std::string spool_text() {
  std::string text, line;
  for (std::size_t i = 0; i < kEntries; ++i) {
    line.clear();
    qmh::SpoolEntry::serialize({"m-" + std::to_string(i), 1718000000000, "ep-7f3a", "msg",
                                "a message of the usual length, more or less " + std::to_string(i),
                                std::nullopt},
                               line);
    text += line;
    text += '\n';
  }
  return text;
}

std::unique_ptr<bench::HostProcess> start_host() {
  return std::make_unique<bench::HostProcess>([](const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir / "spool");
    std::ofstream(dir / "spool" / (std::string(kDevice) + ".jsonl"), std::ios::binary) << spool_text();
  });
}

std::string drain_frame(const std::string& token) {
  return qmh::testing::framed(R"({"rpc":"spool-drain","device":")" + std::string(kDevice) +
                              R"(","token":")" + token + "\"}");
}

std::string ping_frame(const std::string& token) {
  return qmh::testing::framed(R"({"rpc":"ping","token":")" + token + "\"}");
}

// The msg_ids of a "drained" reply, in order.
std::vector<std::string> ids_of(const std::string& reply) {
  std::vector<std::string> ids;
  const std::string key = R"("msg_id":")";
  for (auto at = reply.find(key); at != std::string::npos; at = reply.find(key, at)) {
    at += key.size();
    const auto end = reply.find('"', at);
    ids.push_back(reply.substr(at, end - at));
  }
  return ids;
}

// The host's CPU time (user and system) in seconds.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Percent of one CPU the host used over the next `window`.
double cpu_pct_over(pid_t pid, std::chrono::seconds window) {
  const double before = cpu_seconds(pid);
  const auto start = Clock::now();
  std::this_thread::sleep_for(window);
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  return 100.0 * (cpu_seconds(pid) - before) / elapsed;
}

// Phones on one io_context of their own thread: one endpoint, any number of connections.
// kill() stops the thread without a word to the host, as when the phones' processes die.
class Phones {
 public:
  Phones(const qmh::p2p::NodeId& node, std::uint16_t port) : node_(node), port_(port) {
    thread_ = std::thread([this] { io_.run(); });
    if (!run(bind())) throw std::runtime_error("the phones cannot bind");
  }
  Phones(const Phones&) = delete;
  Phones& operator=(const Phones&) = delete;
  ~Phones() {
    if (thread_.joinable()) {
      asio::post(io_, [this] { close_all(); });
      work_.reset();
      thread_.join();
    } else {  // killed: let the endpoint close what it has, briefly
      io_.restart();
      asio::post(io_, [this] { close_all(); });
      work_.reset();
      io_.run_for(1s);
    }
  }

  template <class T>
  T run(asio::awaitable<T> task) {
    return asio::co_spawn(io_, std::move(task), asio::use_future).get();
  }
  asio::io_context& io() { return io_; }

  // A new connection; its index.
  asio::awaitable<std::optional<std::size_t>> connect() {
    qmh::p2p::IpAddr addr;
    addr.bytes = {127, 0, 0, 1};
    addr.port = port_;
    std::vector<std::string> alpns{std::string(qmh::link::LINK_ALPN)};
    auto conn = co_await ep_->connect(addr, node_, alpns);
    if (!conn) co_return std::nullopt;
    conns_.push_back(std::move(*conn));
    co_return conns_.size() - 1;
  }
  // Sends `frame` on a new stream of connection `c` and finishes its side; the stream is kept
  // and never read.
  asio::awaitable<bool> send_unread(std::size_t c, std::string frame) {
    auto s = co_await conns_[c].open_bi();
    if (!s) co_return false;
    if (!co_await qmh::write_all(s->send, std::as_bytes(std::span(frame)))) co_return false;
    (void)co_await s->send.finish();
    unread_.push_back(std::move(*s));
    co_return true;
  }
  // `frame` on a new stream of connection `c`; the first reply frame, or none.
  asio::awaitable<std::optional<std::string>> request(std::size_t c, std::string frame) {
    auto s = co_await conns_[c].open_bi();
    if (!s) co_return std::nullopt;
    if (!co_await qmh::write_all(s->send, std::as_bytes(std::span(frame)))) co_return std::nullopt;
    (void)co_await s->send.finish();
    auto reply = co_await qmh::read_frame_payload(s->recv);
    if (!reply) co_return std::nullopt;
    co_return std::move(*reply);
  }
  // request(), noting when the reply's first bytes came.
  asio::awaitable<std::optional<std::string>> timed_request(std::size_t c, std::string frame,
                                                            Clock::time_point& first_bytes) {
    auto s = co_await conns_[c].open_bi();
    if (!s) co_return std::nullopt;
    if (!co_await qmh::write_all(s->send, std::as_bytes(std::span(frame)))) co_return std::nullopt;
    (void)co_await s->send.finish();
    std::array<std::byte, 4> prefix{};
    if (!co_await qmh::read_exact(s->recv, std::span<std::byte>(prefix))) co_return std::nullopt;
    first_bytes = Clock::now();
    std::size_t n = 0;
    for (auto b : prefix) n = n << 8 | static_cast<std::size_t>(b);
    std::string payload(n, '\0');
    if (!co_await qmh::read_exact(s->recv, std::as_writable_bytes(std::span(payload))))
      co_return std::nullopt;
    co_return payload;
  }
  // A ping on connection `c` every 5 s, until the phones stop.
  void keep_alive(std::size_t c, std::string ping) {
    asio::co_spawn(io_, pinger(c, std::move(ping)), asio::detached);
  }
  void close_connection(std::size_t c) {
    asio::post(io_, [this, c] { conns_[c].close(); });
  }
  void kill() {
    io_.stop();
    thread_.join();
  }

 private:
  asio::awaitable<bool> bind() {
    auto bound = co_await qmh::p2p::Endpoint::builder().bind();
    if (!bound) co_return false;
    ep_.emplace(std::move(*bound));
    co_return true;
  }
  asio::awaitable<void> pinger(std::size_t c, std::string ping) {
    asio::steady_timer timer(io_);
    for (;;) {
      timer.expires_after(5s);
      co_await timer.async_wait(asio::use_awaitable);
      if (!co_await request(c, ping)) co_return;
    }
  }
  void close_all() {
    unread_.clear();
    for (auto& c : conns_) c.close();
    if (ep_) ep_->close();
  }

  qmh::p2p::NodeId node_;
  std::uint16_t port_;
  asio::io_context io_{1};
  decltype(asio::make_work_guard(io_)) work_ = asio::make_work_guard(io_);
  std::thread thread_;
  std::optional<qmh::p2p::Endpoint> ep_;
  std::vector<qmh::p2p::Connection> conns_;
  std::vector<qmh::p2p::BiStream> unread_;
};

// The holder: a connection whose drain of d1 is never read, kept alive by pings.
std::unique_ptr<Phones> start_holder(const bench::HostProcess& host) {
  auto holder = std::make_unique<Phones>(host.node(), host.port());
  auto c = holder->run(holder->connect());
  if (!c || !holder->run(holder->send_unread(*c, drain_frame(host.token()))))
    throw std::runtime_error("the holder cannot drain");
  holder->keep_alive(*c, ping_frame(host.token()));
  return holder;
}

// Drains d1 on a connection of `phone` until a reply is empty, adding the ids to `seen`;
// false when a drain fails.
bool drain_to_end(Phones& phone, std::size_t c, const std::string& token,
                  std::map<std::string, int>& seen) {
  for (;;) {
    auto reply = phone.run(phone.request(c, drain_frame(token)));
    if (!reply) {
      std::fprintf(stderr, "a drain failed after %zu entries\n", seen.size());
      return false;
    }
    const auto ids = ids_of(*reply);
    if (ids.empty()) return true;
    for (const auto& id : ids) ++seen[id];
  }
}

// Every filed entry came, none twice.
bool all_once(const std::map<std::string, int>& seen, benchmark::State& state) {
  std::size_t twice = 0;
  for (const auto& [id, n] : seen) twice += n > 1 ? 1 : 0;
  state.counters["delivered"] = static_cast<double>(seen.size());
  state.counters["delivered_twice"] = static_cast<double>(twice);
  return seen.size() == kEntries && twice == 0;
}

void BM_StuckHolderDelay(benchmark::State& state) {
  for (auto _ : state) {
    auto host = start_host();
    auto holder = start_holder(*host);
    std::this_thread::sleep_for(1s);

    Phones second(host->node(), host->port());
    auto c = second.run(second.connect());
    if (!c) return state.SkipWithError("the second phone cannot connect");
    second.keep_alive(*c, ping_frame(host->token()));  // its drain waits longer than the idle timeout
    const auto asked = Clock::now();
    Clock::time_point first_bytes{};
    auto pending = asio::co_spawn(
        second.io(), second.timed_request(*c, drain_frame(host->token()), first_bytes),
        asio::use_future);
    double delay = -1, first = -1;
    if (pending.wait_for(90s) == std::future_status::ready) {
      delay = std::chrono::duration<double>(Clock::now() - asked).count();
      first = std::chrono::duration<double>(first_bytes - asked).count();
    } else {
      holder->close_connection(0);  // let the drain through, to check what it delivers
    }
    auto reply = pending.get();
    if (!reply) return state.SkipWithError("the second drain failed");
    std::map<std::string, int> seen;
    for (const auto& id : ids_of(*reply)) ++seen[id];
    if (!drain_to_end(second, *c, host->token(), seen))
      return state.SkipWithError("a later drain failed");
    state.counters["second_drain_s"] = delay;
    state.counters["second_first_bytes_s"] = first;
    if (!all_once(seen, state)) return state.SkipWithError("entries lost or repeated");
  }
}
BENCHMARK(BM_StuckHolderDelay)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_WaiterCpu(benchmark::State& state) {
  const int waiters = static_cast<int>(state.range(0));
  for (auto _ : state) {
    auto host = start_host();
    {  // one request first, so that what bringing up the link costs is not counted
      Phones warm(host->node(), host->port());
      auto c = warm.run(warm.connect());
      if (!c || !warm.run(warm.request(*c, ping_frame(host->token()))))
        return state.SkipWithError("ping failed");
    }
    state.counters["idle_cpu_pct"] = cpu_pct_over(host->pid(), 5s);
    auto holder = start_holder(*host);
    std::this_thread::sleep_for(500ms);

    auto phones = std::make_unique<Phones>(host->node(), host->port());
    for (int opened = 0; opened < waiters;) {
      auto c = phones->run(phones->connect());
      if (!c) return state.SkipWithError("a waiting phone cannot connect");
      for (int i = 0; i < kStreamsPerConnection && opened < waiters; ++i, ++opened)
        if (!phones->run(phones->send_unread(*c, drain_frame(host->token()))))
          return state.SkipWithError("a waiting drain cannot be sent");
    }
    std::this_thread::sleep_for(1s);
    state.counters["waiting_cpu_pct"] = cpu_pct_over(host->pid(), 5s);
    phones->kill();
    std::string series;  // how the host's CPU falls once the phones are silent
    for (int at = 0; at < 40; at += 5) {
      char figure[32];
      std::snprintf(figure, sizeof figure, " %d-%ds %.1f%%", at, at + 5, cpu_pct_over(host->pid(), 5s));
      series += figure;
    }
    std::printf("%d waiters, CPU after their phones went silent:%s\n", waiters, series.c_str());
    state.counters["gone_cpu_pct"] = cpu_pct_over(host->pid(), 5s);

    holder->close_connection(0);
    Phones last(host->node(), host->port());
    auto c = last.run(last.connect());
    if (c) last.keep_alive(*c, ping_frame(host->token()));
    std::map<std::string, int> seen;
    if (!c || !drain_to_end(last, *c, host->token(), seen)) {
      std::fprintf(stderr, "the host's standard error:\n%s\n",
                   bench::slurp(host->state().parent_path() / "stderr").c_str());
      return state.SkipWithError("the last drains failed");
    }
    if (!all_once(seen, state)) return state.SkipWithError("entries lost or repeated");
  }
}
BENCHMARK(BM_WaiterCpu)->Arg(400)->Arg(1600)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
