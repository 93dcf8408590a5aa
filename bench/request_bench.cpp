// Request decoding over the shared mix of 1,000 payloads (the nine variants, a quarter in
// array form, a send with a 1 KiB body), beside nlohmann::json parsing the same payloads.
// After the run, prints our throughput as a multiple of nlohmann's. The figure against
// serde_json comes from serde_baseline/compare.py, which runs this benchmark.
#include <benchmark/benchmark.h>

#ifdef QMH_HAVE_NLOHMANN
#include <nlohmann/json.hpp>
#endif

#include "bench_util.h"
#include "request.h"

namespace {

const std::vector<std::string>& payloads() {
  static const auto lines = bench::load_hex_lines("requests.hex");
  return lines;
}

void BM_RequestDecode(benchmark::State& state) {
  const auto& mix = payloads();
  for (auto _ : state) {
    for (const auto& p : mix) {
      auto r = qmh::Request::from_json(p);
      if (!r) state.SkipWithError("payload did not decode");
      benchmark::DoNotOptimize(r);
    }
  }
  state.SetBytesProcessed(state.iterations() * bench::total_bytes(mix));
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(mix.size()));
}
BENCHMARK(BM_RequestDecode);

#ifdef QMH_HAVE_NLOHMANN
void BM_RequestNlohmannParse(benchmark::State& state) {
  const auto& mix = payloads();
  for (auto _ : state) {
    for (const auto& p : mix) {
      auto v = nlohmann::json::parse(p);
      benchmark::DoNotOptimize(v);
    }
  }
  state.SetBytesProcessed(state.iterations() * bench::total_bytes(mix));
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(mix.size()));
}
BENCHMARK(BM_RequestNlohmannParse);
#endif

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  reporter.print_ratio("BM_RequestDecode", "BM_RequestNlohmannParse");
  return 0;
}
