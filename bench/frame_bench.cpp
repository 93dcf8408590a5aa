// Unfinished request frames against a running `qel-mobile-host run`: peers without a token
// (FrameHog) announce a 1 MiB frame on each of their 128 streams and send all of it but the
// last byte, until the host takes in no more; then a paired phone pings.
//   BM_UnfinishedFrames/N  N hostile connections. Counters: host_rss_growth_mb and
//                          host_peak_growth_mb (VmRSS, VmHWM against before the attack),
//                          taken_in_mb (bytes the host acknowledged, counted in whole
//                          pieces of 16 KiB), ping_median_ms and
//                          ping_max_ms (the phone's open connection, 20 pings),
//                          new_conn_ping_median_ms and new_conn_ping_max_ms (5 new
//                          connections, connect and ping), pings_missed (unanswered),
//                          settled (1 when the host took in no more for a second within
//                          26 s of the start).
//   BM_LargeRequest        a 1 MiB send request of the paired phone, no attack: answered.
// The attack stays well inside the host's 30 s read deadline. Run one N at a time to compare
// builds: --benchmark_filter=BM_UnfinishedFrames/4
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_future.hpp>

#include "frame_hog.h"
#include "host_process.h"

namespace {

using qmh::testing::FrameHog;
using Clock = std::chrono::steady_clock;

std::string ping_request(const std::string& token) {
  return R"({"rpc":"ping","token":")" + token + "\"}";
}

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

double median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The hostile peers on an io_context and thread of their own.
struct Hogs {
  asio::io_context io;
  decltype(asio::make_work_guard(io)) work = asio::make_work_guard(io);
  std::thread thread{[this] { io.run(); }};
  std::optional<qmh::p2p::Endpoint> ep;
  std::shared_ptr<FrameHog::Progress> progress = std::make_shared<FrameHog::Progress>();
  std::shared_ptr<std::vector<qmh::p2p::Connection>> conns =
      std::make_shared<std::vector<qmh::p2p::Connection>>();

  template <class T>
  T run(asio::awaitable<T> task) {
    return asio::co_spawn(io, std::move(task), asio::use_future).get();
  }
  ~Hogs() {
    asio::post(io, [this] {
      for (auto& c : *conns) c.close();
      conns->clear();
      if (ep) ep->close();
    });
    work.reset();
    thread.join();
  }
};

void BM_UnfinishedFrames(benchmark::State& state) {
  const int connections = static_cast<int>(state.range(0));
  for (auto _ : state) {
    bench::HostProcess host([](const std::filesystem::path&) {});
    bench::Phone phone(host.node(), host.port());
    const std::string ping = ping_request(host.token());
    if (phone.request(ping) != R"({"result":"pong"})") return state.SkipWithError("ping failed");
    const long before = bench::status_kib(host.pid(), "VmRSS");
    bench::reset_peak(host.pid());

    Hogs hogs;
    FrameHog::Options o;
    o.connections = connections;
    o.piece = 16 * 1024;
    qmh::p2p::IpAddr addr;
    addr.bytes = {127, 0, 0, 1};
    addr.port = host.port();
    const bool bound = hogs.run([&]() -> asio::awaitable<bool> {
      auto ep = co_await qmh::p2p::Endpoint::builder().bind();
      if (!ep) co_return false;
      hogs.ep.emplace(std::move(*ep));
      co_return true;
    }());
    if (!bound) return state.SkipWithError("bind failed");
    asio::co_spawn(hogs.io, FrameHog::run(*hogs.ep, addr, host.node(), o, hogs.progress, hogs.conns),
                   asio::detached);
    const bool settled = hogs.run(FrameHog::settled(*hogs.progress, o, std::chrono::milliseconds(1000),
                                                    std::chrono::seconds(26)));
    const double rss_mb = static_cast<double>(bench::status_kib(host.pid(), "VmRSS") - before) / 1024;
    const double peak_mb = static_cast<double>(bench::status_kib(host.pid(), "VmHWM") - before) / 1024;

    std::vector<double> pings, fresh;
    int missed = 0;
    for (int i = 0; i < 20; ++i) {
      const auto t = Clock::now();
      if (phone.request(ping) == R"({"result":"pong"})") pings.push_back(ms_since(t));
      else ++missed;
    }
    for (int i = 0; i < 5; ++i) {
      const auto t = Clock::now();
      try {
        bench::Phone other(host.node(), host.port());
        if (other.request(ping) == R"({"result":"pong"})") fresh.push_back(ms_since(t));
        else ++missed;
      } catch (const std::exception&) {
        ++missed;
      }
    }
    state.counters["host_rss_growth_mb"] = rss_mb;
    state.counters["host_peak_growth_mb"] = peak_mb;
    state.counters["taken_in_mb"] = static_cast<double>(hogs.progress->acked.load()) / (1 << 20);
    state.counters["hog_streams"] = hogs.progress->streams.load();
    state.counters["ping_median_ms"] = median(pings);
    state.counters["ping_max_ms"] = pings.empty() ? -1 : *std::max_element(pings.begin(), pings.end());
    state.counters["new_conn_ping_median_ms"] = median(fresh);
    state.counters["new_conn_ping_max_ms"] = fresh.empty() ? -1 : *std::max_element(fresh.begin(), fresh.end());
    state.counters["pings_missed"] = missed;
    state.counters["settled"] = settled ? 1 : 0;
  }
}
BENCHMARK(BM_UnfinishedFrames)->Arg(1)->Arg(2)->Arg(4)->Arg(16)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LargeRequest(benchmark::State& state) {
  bench::HostProcess host([](const std::filesystem::path&) {});
  bench::Phone phone(host.node(), host.port());
  std::string send = R"({"rpc":"send","token":")" + host.token() +
                     R"(","target":"bob","from":"me","json_payload":"{}","body":")";
  send.append(qmh::MAX_FRAME_LEN - send.size() - 2, 'b');
  send += "\"}";
  for (auto _ : state) {
    auto reply = phone.request(send);
    if (!reply || reply->find("bad frame") != std::string::npos)
      return state.SkipWithError("the 1 MiB request was not read");
  }
}
BENCHMARK(BM_LargeRequest)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
