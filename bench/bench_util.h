// Helpers shared by the benchmarks: the shared hex-encoded workloads and a console reporter
// that prints one benchmark's throughput as a multiple of another's.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace bench {

// One case per line of QMH_BENCH_DATA/<name>, hex-decoded.
inline std::vector<std::string> load_hex_lines(const char* name) {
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

inline std::int64_t total_bytes(const std::vector<std::string>& lines) {
  std::int64_t n = 0;
  for (const auto& l : lines) n += static_cast<std::int64_t>(l.size());
  return n;
}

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

}  // namespace bench
