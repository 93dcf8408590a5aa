// The two store operations that run most: filing one inbound message into every device's
// spool, and reading the tail of a long history. Each is measured beside the least work
// that could do the same job (the bare system calls; reading and checking the file), and
// the ratios are printed after the run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "bench_util.h"
#include "history.h"
#include "spool.h"
#include "text.h"

namespace {

constexpr int kDevices = 8;
constexpr std::size_t kHistoryEntries = 100'000;
constexpr std::uint64_t kTail = 50;

std::filesystem::path scratch_dir() {
  static const std::filesystem::path dir = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qmh-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    return std::filesystem::path(tmpl);
  }();
  return dir;
}

struct RemoveScratch {
  ~RemoveScratch() {
    std::error_code ec;
    std::filesystem::remove_all(scratch_dir(), ec);
  }
};

qmh::SpoolEntry inbound_entry() {
  return qmh::SpoolEntry{.msg_id = "0b0e4a5c-2f7d-4c1e-9a55-6c1f3d2b8e71", .ts_ms = 1718000000000,
                         .from = "ep-7f3a", .kind = "msg",
                         .body = "Meeting moved to 3pm, see you there.",
                         .json = R"({"msg-id":"0b0e4a5c-2f7d-4c1e-9a55-6c1f3d2b8e71"})"};
}

// Keeps the spool files from growing without bound over a long run.
void empty_files(const std::filesystem::path& dir) {
  for (const auto& e : std::filesystem::directory_iterator(dir))
    std::filesystem::resize_file(e.path(), 0);
}

void BM_SpoolAppendAll8(benchmark::State& state) {
  const auto state_dir = scratch_dir() / "append";
  auto spool = qmh::Spool::open(state_dir).value();
  for (int i = 0; i < kDevices; ++i) spool->register_device("phone-" + std::to_string(i)).value();
  const auto entry = inbound_entry();
  std::int64_t n = 0;
  for (auto _ : state) {
    auto written = spool->append_all(entry);
    if (!written || *written != kDevices) state.SkipWithError("append_all failed");
    if (++n % 4096 == 0) {
      state.PauseTiming();
      empty_files(spool->root());
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations());
}

// The same eight appends as bare system calls: open, one write, fsync, close.
void BM_BareAppend8(benchmark::State& state) {
  const auto dir = scratch_dir() / "bare";
  std::filesystem::create_directories(dir);
  std::vector<std::string> paths;
  for (int i = 0; i < kDevices; ++i) paths.push_back((dir / ("phone-" + std::to_string(i) + ".jsonl")).string());
  std::string line;
  qmh::SpoolEntry::serialize(inbound_entry(), line);
  line += '\n';
  std::int64_t n = 0;
  for (auto _ : state) {
    for (const auto& p : paths) {
      int fd = ::open(p.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
      if (fd < 0 || ::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()) ||
          ::fsync(fd) != 0)
        state.SkipWithError("bare append failed");
      ::close(fd);
    }
    if (++n % 4096 == 0) {
      state.PauseTiming();
      empty_files(dir);
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations());
}

// A history of 100,000 entries from the shared workload's lines, once per run.
const std::shared_ptr<qmh::History>& long_history() {
  static const std::shared_ptr<qmh::History> history = [] {
    auto lines = bench::load_hex_lines("history-lines.hex");
    auto h = qmh::History::open(scratch_dir() / "history-state").value();
    std::string text;
    for (std::size_t i = 0; i < kHistoryEntries; ++i) {
      text += lines[i % lines.size()];
      text += '\n';
    }
    std::ofstream(h->file_path("partner"), std::ios::binary) << text;

    // The shortcut must give exactly what decoding every line gives.
    std::vector<qmh::HistoryEntry> all;
    for (std::size_t i = 0; i < kHistoryEntries; ++i)
      all.push_back(*qmh::HistoryEntry::deserialize(lines[i % lines.size()]));
    auto tail = h->read_tail("partner", kTail).value();
    if (!std::equal(tail.begin(), tail.end(), all.end() - kTail, all.end()) || tail.size() != kTail)
      throw std::runtime_error("read_tail gave the wrong entries");
    // And a bad byte at the very start spoils only its own line.
    std::string spoiled = text;
    spoiled[1] = '\xFF';
    std::ofstream(h->file_path("spoiled"), std::ios::binary) << spoiled;
    auto spoiled_tail = h->read_tail("spoiled", kTail);
    if (!spoiled_tail || *spoiled_tail != tail) throw std::runtime_error("read_tail of a bad line");
    return h;
  }();
  return history;
}

void BM_HistoryReadTail50(benchmark::State& state) {
  const auto& history = long_history();
  for (auto _ : state) {
    auto tail = history->read_tail("partner", kTail);
    if (!tail || tail->size() != kTail) state.SkipWithError("read_tail failed");
    benchmark::DoNotOptimize(tail);
  }
  state.SetBytesProcessed(state.iterations() *
                          static_cast<std::int64_t>(std::filesystem::file_size(history->file_path("partner"))));
}

// Reading the same file whole and checking it is UTF-8, nothing more.
void BM_ReadAndValidateUtf8(benchmark::State& state) {
  const auto path = long_history()->file_path("partner");
  const auto size = std::filesystem::file_size(path);
  for (auto _ : state) {
    std::string bytes(size, '\0');
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    std::size_t got = 0;
    while (fd >= 0 && got < bytes.size()) {
      ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (got != size || !qmh::text::is_utf8(bytes)) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(bytes.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(size));
}

BENCHMARK(BM_SpoolAppendAll8)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_BareAppend8)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_HistoryReadTail50)->UseRealTime();
BENCHMARK(BM_ReadAndValidateUtf8)->UseRealTime();

// Console output as usual, keeping each benchmark's time per iteration for the ratios: the
// median when the run has repetitions (--benchmark_repetitions=N, best together with
// --benchmark_enable_random_interleaving=true, as fsync times drift), else the one run.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      const std::string name = r.run_name.str();
      if (r.iterations <= 0) continue;
      const double per_iteration = r.real_accumulated_time / static_cast<double>(r.iterations);
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
        times[name] = per_iteration;
        from_median.insert(name);
      } else if (r.run_type == Run::RT_Iteration && !from_median.contains(name)) {
        times[name] = per_iteration;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void print_ratio(const std::string& ours, const std::string& base, double target) const {
    auto a = times.find(ours), b = times.find(base);
    if (a == times.end() || b == times.end() || b->second <= 0) return;
    std::printf("%s / %s: %.3fx (target %.2fx)\n", ours.c_str(), base.c_str(),
                a->second / b->second, target);
  }
  std::map<std::string, double> times;
  std::set<std::string> from_median;
};

}  // namespace

int main(int argc, char** argv) {
  RemoveScratch cleanup;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratio("BM_SpoolAppendAll8/min_time:2.000/real_time",
                       "BM_BareAppend8/min_time:2.000/real_time", 1.15);
  reporter.print_ratio("BM_HistoryReadTail50/real_time", "BM_ReadAndValidateUtf8/real_time", 3.0);
  benchmark::Shutdown();
  return 0;
}
