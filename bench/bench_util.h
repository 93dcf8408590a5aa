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

// Console output as usual, keeping each benchmark's real (or CPU) time per iteration for the
// ratios:
// the median over its repetitions (run with --benchmark_repetitions=N, and with
// --benchmark_enable_random_interleaving=true so that the runs being compared take turns),
// or the one run's time without repetitions.
class MedianReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.iterations <= 0) continue;
      const std::string name = r.run_name.str();
      const double per_iteration =
          (cpu ? r.cpu_accumulated_time : r.real_accumulated_time) / static_cast<double>(r.iterations);
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
        times[name] = per_iteration;
        from_median[name] = true;
      } else if (r.run_type == Run::RT_Iteration && !from_median[name]) {
        times[name] = per_iteration;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // "ours / base: R x (goal at most G x)": our time per iteration over the baseline's; no
  // goal is shown for 0.
  void print_ratio(const std::string& ours, const std::string& base, double goal = 0) {
    auto a = times.find(ours), b = times.find(base);
    if (a == times.end() || b == times.end() || b->second <= 0) {
      std::printf("%s / %s: not measured\n", ours.c_str(), base.c_str());
      return;
    }
    if (goal > 0)
      std::printf("%s / %s: %.2fx (goal at most %.2fx)\n", ours.c_str(), base.c_str(),
                  a->second / b->second, goal);
    else
      std::printf("%s / %s: %.2fx\n", ours.c_str(), base.c_str(), a->second / b->second);
  }
  // "(ours - part) / base: R x (goal at most G x)": what `ours` takes beyond `part`, as a
  // multiple of the baseline.
  void print_excess_ratio(const std::string& ours, const std::string& part, const std::string& base,
                          double goal) {
    auto a = times.find(ours), p = times.find(part), b = times.find(base);
    if (a == times.end() || p == times.end() || b == times.end() || b->second <= 0) {
      std::printf("(%s - %s) / %s: not measured\n", ours.c_str(), part.c_str(), base.c_str());
      return;
    }
    std::printf("(%s - %s) / %s: %.2fx (goal at most %.2fx)\n", ours.c_str(), part.c_str(),
                base.c_str(), (a->second - p->second) / b->second, goal);
  }
  bool cpu = false;  // compare CPU time instead of real time
  std::map<std::string, double> times;
  std::map<std::string, bool> from_median;
};

// argv with the given flags added in front of the user's own (which win, coming later).
struct Args {
  Args(int argc, char** argv, std::vector<std::string> defaults) : owned(std::move(defaults)) {
    ptrs.push_back(argv[0]);
    for (auto& d : owned) ptrs.push_back(d.data());
    for (int i = 1; i < argc; ++i) ptrs.push_back(argv[i]);
    count = static_cast<int>(ptrs.size());
    ptrs.push_back(nullptr);
  }
  std::vector<std::string> owned;
  std::vector<char*> ptrs;
  int count = 0;
};

// A benchmark program's main: five repetitions, interleaved, unless the command line says
// otherwise; then `ratios(reporter)` prints the ratios from the medians.
template <class Ratios>
int run_interleaved(int argc, char** argv, Ratios ratios, bool cpu = false) {
  Args args(argc, argv, {"--benchmark_repetitions=5", "--benchmark_enable_random_interleaving=true"});
  benchmark::Initialize(&args.count, args.ptrs.data());
  if (benchmark::ReportUnrecognizedArguments(args.count, args.ptrs.data())) return 1;
  MedianReporter reporter;
  reporter.cpu = cpu;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  ratios(reporter);
  benchmark::Shutdown();
  return 0;
}

}  // namespace bench
