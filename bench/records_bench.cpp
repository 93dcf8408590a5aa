// Stored-line decoding and encoding over the shared workloads (1,000 spool lines and 1,000
// history lines as the host writes them), beside nlohmann::json parsing the same lines.
// After the run, prints our decoding throughput as a multiple of nlohmann's. The figures
// against serde_json come from serde_baseline/compare.py, which runs this benchmark.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#ifdef QMH_HAVE_NLOHMANN
#include <nlohmann/json.hpp>
#endif

#include "bench_util.h"
#include "records.h"

namespace {

// The function-local static reads the file only on the first call, and the benchmarks call this
// before their timed loop, so loading the file is never timed.
const std::vector<std::string>& spool_lines() {
  static const auto lines = bench::load_hex_lines("spool-lines.hex");
  return lines;
}
const std::vector<std::string>& history_lines() {
  static const auto lines = bench::load_hex_lines("history-lines.hex");
  return lines;
}

// Each iteration handles every line of the workload once.
template <class Entry>
void decode(benchmark::State& state, const std::vector<std::string>& lines) {
  // One benchmark iteration is one pass over every line of the workload.
  for (auto _ : state) {
    for (const auto& line : lines) {
      auto e = Entry::deserialize(line);
      // A line that fails to decode marks this benchmark as errored, so a failure path is not
      // reported as a speed.
      if (!e) state.SkipWithError("line did not decode");
      benchmark::DoNotOptimize(e);
    }
  }
  // Bytes are iterations times the summed line sizes. With 1,000 lines per pass, 10 iterations
  // report 10,000 items.
  state.SetBytesProcessed(state.iterations() * bench::total_bytes(lines));
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(lines.size()));
}

template <class Entry>
void encode(benchmark::State& state, const std::vector<std::string>& lines) {
  // Entries are decoded before the timed loop, so only serialize is measured. This relies on every
  // line decoding, because the optional is dereferenced unchecked.
  std::vector<Entry> entries;
  for (const auto& line : lines) entries.push_back(*Entry::deserialize(line));
  std::string out;
  for (auto _ : state) {
    for (const auto& e : entries) {
      // The buffer is reused and emptied before each entry, so each serialize writes exactly one
      // line into it.
      out.clear();
      Entry::serialize(e, out);
      // Passing the output's data keeps the writes observable, so the encoding work cannot be
      // dropped.
      benchmark::DoNotOptimize(out.data());
    }
  }
  // Throughput is counted from the stored input lines, not from out, so encode and decode report
  // against the same totals.
  state.SetBytesProcessed(state.iterations() * bench::total_bytes(lines));
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(lines.size()));
}

void BM_SpoolDecode(benchmark::State& s) { decode<qmh::SpoolEntry>(s, spool_lines()); }
void BM_SpoolEncode(benchmark::State& s) { encode<qmh::SpoolEntry>(s, spool_lines()); }
void BM_HistoryDecode(benchmark::State& s) { decode<qmh::HistoryEntry>(s, history_lines()); }
void BM_HistoryEncode(benchmark::State& s) { encode<qmh::HistoryEntry>(s, history_lines()); }
BENCHMARK(BM_SpoolDecode);
BENCHMARK(BM_SpoolEncode);
BENCHMARK(BM_HistoryDecode);
BENCHMARK(BM_HistoryEncode);

#ifdef QMH_HAVE_NLOHMANN
void nlohmann_parse(benchmark::State& state, const std::vector<std::string>& lines) {
  for (auto _ : state) {
    for (const auto& line : lines) {
      auto v = nlohmann::json::parse(line);
      benchmark::DoNotOptimize(v);
    }
  }
  state.SetBytesProcessed(state.iterations() * bench::total_bytes(lines));
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(lines.size()));
}
void BM_SpoolNlohmannParse(benchmark::State& s) { nlohmann_parse(s, spool_lines()); }
void BM_HistoryNlohmannParse(benchmark::State& s) { nlohmann_parse(s, history_lines()); }
BENCHMARK(BM_SpoolNlohmannParse);
BENCHMARK(BM_HistoryNlohmannParse);
#endif

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Returns 1 before any benchmark runs if an argument is not recognized.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  // The ratios are printed after every benchmark has finished and the library has shut down.
  reporter.print_ratio("BM_SpoolDecode", "BM_SpoolNlohmannParse");
  reporter.print_ratio("BM_HistoryDecode", "BM_HistoryNlohmannParse");
  return 0;
}
