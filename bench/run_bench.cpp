// The stores as a phone meets them, through a running `qel-mobile-host run`:
//   BM_HistoryTailMemory  the host's peak resident growth for history-fetch of the last 50
//                         entries of a 200,000-line (about 120 MB) history, and for
//                         history-fetch-all with the same limit (goal: at most 32 MB);
//   BM_DrainAll/N         emptying a spool of N entries by drains until a reply is empty;
//                         the ratio of 300,000 entries to 30,000 is printed (goal: at most
//                         15x, linear being 10x);
//   BM_PingThroughHost    a ping through the host on a new stream of an open connection,
//                         against BM_PingToEcho, the same frame's round trip to p2p-echo
//                         (goal: at most 1.5x).
// Run with --benchmark_repetitions=5 (the default here) and random interleaving, which this
// program turns on unless told otherwise.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include "bench_util.h"
#include "host_process.h"
#include "records.h"

namespace {

constexpr std::size_t kHistoryLines = 200'000;
constexpr const char* kDevice = "ph";

std::string request(const std::string& token, const std::string& rest) {
  return R"({"rpc":")" + rest + R"(,"token":")" + token + "\"}";
}

void BM_HistoryTailMemory(benchmark::State& state) {
  double file_mb = 0;
  bench::HostProcess host([&](const std::filesystem::path& dir) {
    const auto lines = bench::load_hex_lines("history-lines.hex");
    std::filesystem::create_directories(dir / "history");
    std::ofstream out(dir / "history" / "bob.jsonl", std::ios::binary);
    for (std::size_t i = 0; i < kHistoryLines; ++i) out << lines[i % lines.size()] << '\n';
    out.close();
    file_mb = static_cast<double>(std::filesystem::file_size(dir / "history" / "bob.jsonl")) / 1e6;
  });
  bench::Phone phone(host.node(), host.port());
  // A first request, so that what serving any request costs is not counted.
  if (!phone.request(request(host.token(), R"(ping")"))) return state.SkipWithError("ping failed");
  double tail_mb = 0, all_mb = 0;
  for (auto _ : state) {
    const long before = bench::status_kib(host.pid(), "VmRSS");
    bench::reset_peak(host.pid());
    auto tail = phone.request(request(host.token(), R"(history-fetch","endpoint":"bob","limit":50)"));
    tail_mb = static_cast<double>(bench::status_kib(host.pid(), "VmHWM") - before) / 1024.0;
    bench::reset_peak(host.pid());
    auto all = phone.request(request(host.token(), R"(history-fetch-all","limit":50)"));
    all_mb = static_cast<double>(bench::status_kib(host.pid(), "VmHWM") - before) / 1024.0;
    if (!tail || tail->find(R"("result":"history")") == std::string::npos || !all ||
        all->find(R"("result":"all-history")") == std::string::npos)
      return state.SkipWithError("history requests failed");
  }
  state.counters["history_MB"] = file_mb;
  state.counters["tail50_peak_growth_MB"] = tail_mb;
  state.counters["all50_peak_growth_MB"] = all_mb;
}
BENCHMARK(BM_HistoryTailMemory)->Iterations(1)->Repetitions(1)->Unit(benchmark::kMillisecond);

// A small inbound entry like most messages: about 13,000 to a frame.
std::string spool_text(std::size_t n) {
  std::string text, line;
  for (std::size_t i = 0; i < n; ++i) {
    line.clear();
    qmh::SpoolEntry::serialize({"m-" + std::to_string(i), 1718000000000, "ep-7f3a", "msg",
                                "see you at 3", std::nullopt},
                               line);
    text += line;
    text += '\n';
  }
  return text;
}

bench::HostProcess& drain_host() {
  static bench::HostProcess host([](const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir / "spool");
    std::ofstream(dir / "spool" / (std::string(kDevice) + ".jsonl"));
  });
  return host;
}

void BM_DrainAll(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  auto& host = drain_host();
  bench::Phone phone(host.node(), host.port());
  const std::string text = spool_text(n);
  const auto path = host.state() / "spool" / (std::string(kDevice) + ".jsonl");
  const std::string drain = request(host.token(), R"(spool-drain","device":")" + std::string(kDevice) + "\"");
  for (auto _ : state) {
    state.PauseTiming();
    // The host writes spool files only while it serves a drain; none is in flight here.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    state.ResumeTiming();
    std::size_t drained = 0;
    for (;;) {
      auto reply = phone.request(drain);
      if (!reply) return state.SkipWithError("drain failed");
      std::size_t in_reply = 0;
      for (auto at = reply->find("\"ts_ms\":"); at != std::string::npos; at = reply->find("\"ts_ms\":", at + 1))
        ++in_reply;
      if (in_reply == 0) break;
      drained += in_reply;
    }
    if (drained != n) return state.SkipWithError("a drain lost or repeated entries");
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(n));
}
BENCHMARK(BM_DrainAll)->Arg(30'000)->Arg(300'000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// A ping through the host (read, authorise, the blocking pool, reply) against the same
// frame's round trip to the bare echo server: the host's own share of a request.
void BM_PingThroughHost(benchmark::State& state) {
  auto& host = drain_host();
  bench::Phone phone(host.node(), host.port());
  const std::string ping = request(host.token(), R"(ping")");
  for (auto _ : state) {
    auto reply = phone.request(ping);
    if (!reply || *reply != R"({"result":"pong"})") return state.SkipWithError("ping failed");
  }
}
BENCHMARK(BM_PingThroughHost)->UseRealTime()->MinTime(1.0);

void BM_PingToEcho(benchmark::State& state) {
  bench::EchoProcess echo;
  bench::Phone phone(echo.node(), echo.port());
  const std::string ping = request("t", R"(ping")");
  for (auto _ : state) {
    auto reply = phone.request(ping);
    if (!reply || *reply != ping) return state.SkipWithError("echo failed");
  }
}
BENCHMARK(BM_PingToEcho)->UseRealTime()->MinTime(1.0);

}  // namespace

int main(int argc, char** argv) {
  return bench::run_interleaved(argc, argv, [](bench::MedianReporter& reporter) {
    reporter.print_ratio("BM_DrainAll/300000/iterations:1/real_time",
                         "BM_DrainAll/30000/iterations:1/real_time", 15.0);
    reporter.print_ratio("BM_PingThroughHost/min_time:1.000/real_time",
                         "BM_PingToEcho/min_time:1.000/real_time", 1.5);
  });
}
