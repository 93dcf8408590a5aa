// Stored-line decoding and encoding over the shared workloads (1,000 spool lines and 1,000
// history lines as the host writes them), beside nlohmann::json parsing the same lines.
// After the run, prints our decoding throughput as a multiple of nlohmann's.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#ifdef QMH_HAVE_NLOHMANN
#include <nlohmann/json.hpp>
#endif

#include "records.h"

namespace {

std::vector<std::string> load_hex_lines(const char* name) {
  std::ifstream in(std::string(QMH_BENCH_DATA) + "/" + name);
  if (!in) throw std::runtime_error(std::string("cannot open bench data ") + name);
  std::vector<std::string> lines;
  std::string hex;
  while (std::getline(in, hex)) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
      bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    lines.push_back(std::move(bytes));
  }
  return lines;
}

const std::vector<std::string>& spool_lines() {
  static const auto lines = load_hex_lines("spool-lines.hex");
  return lines;
}
const std::vector<std::string>& history_lines() {
  static const auto lines = load_hex_lines("history-lines.hex");
  return lines;
}

std::int64_t total_bytes(const std::vector<std::string>& lines) {
  std::int64_t n = 0;
  for (const auto& l : lines) n += static_cast<std::int64_t>(l.size());
  return n;
}

// Each iteration handles every line of the workload once.
template <class Entry>
void decode(benchmark::State& state, const std::vector<std::string>& lines) {
  for (auto _ : state) {
    for (const auto& line : lines) {
      auto e = Entry::deserialize(line);
      if (!e) state.SkipWithError("line did not decode");
      benchmark::DoNotOptimize(e);
    }
  }
  state.SetBytesProcessed(state.iterations() * total_bytes(lines));
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(lines.size()));
}

template <class Entry>
void encode(benchmark::State& state, const std::vector<std::string>& lines) {
  std::vector<Entry> entries;
  for (const auto& line : lines) entries.push_back(*Entry::deserialize(line));
  std::string out;
  for (auto _ : state) {
    for (const auto& e : entries) {
      out.clear();
      Entry::serialize(e, out);
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetBytesProcessed(state.iterations() * total_bytes(lines));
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
  state.SetBytesProcessed(state.iterations() * total_bytes(lines));
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(lines.size()));
}
void BM_SpoolNlohmannParse(benchmark::State& s) { nlohmann_parse(s, spool_lines()); }
void BM_HistoryNlohmannParse(benchmark::State& s) { nlohmann_parse(s, history_lines()); }
BENCHMARK(BM_SpoolNlohmannParse);
BENCHMARK(BM_HistoryNlohmannParse);
#endif

// Console output as usual, keeping each benchmark's bytes per second (the mean when repeated)
// for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "mean") continue;
      auto it = r.counters.find("bytes_per_second");
      if (it != r.counters.end()) rates[r.run_name.function_name] = it->second;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void print_ratio(const std::string& ours, const std::string& theirs) const {
    auto a = rates.find(ours), b = rates.find(theirs);
    if (a == rates.end() || b == rates.end() || b->second <= 0) return;
    std::printf("%s / %s: %.2fx\n", ours.c_str(), theirs.c_str(), a->second / b->second);
  }
  std::map<std::string, double> rates;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  reporter.print_ratio("BM_SpoolDecode", "BM_SpoolNlohmannParse");
  reporter.print_ratio("BM_HistoryDecode", "BM_HistoryNlohmannParse");
  return 0;
}
