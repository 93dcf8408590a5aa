// Filing one inbound message with 8 paired devices: on_inbound beside the bare file calls it
// needs (one history append and 8 spool appends, each open, one write, fsync, close), and
// the memory on_inbound keeps over 10,000 messages.
//
// The ratio printed after the run is on_inbound's time per message over the bare calls'
// (target: within 1.2x). The memory run reports the growth of the resident set over 10,000
// messages filed into one History (whose message-id cache grows by one id per message) and
// over 10,000 more with the cache dropped every 500 messages, which should stay flat (the
// fan-out's own set of spooled ids is full after the first 8192).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "bench_util.h"
#include "event.h"
#include "inbound.h"
#include "records.h"

namespace {

constexpr int kDevices = 8;
constexpr int kMemoryMessages = 10'000;

struct Scratch {
  Scratch() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qmh-inbound-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir = tmpl;
  }
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::filesystem::path dir;
};

Scratch& scratch() {
  static Scratch s;
  return s;
}

// A state directory no run has used yet: a repetition must not find the files (and the
// message ids) of the one before it.
std::filesystem::path fresh_state_dir(const std::string& name) {
  static std::uint64_t runs = 0;
  return scratch().dir / (name + "-" + std::to_string(++runs));
}

// Message numbers no run has used yet, so that the history never drops one as a duplicate.
std::uint64_t fresh_ids(std::uint64_t count) {
  static std::uint64_t next = 1;
  const std::uint64_t first = next;
  next += count;
  return first;
}

// on_inbound writes one line per message; keep the console for the results.
struct QuietStderr {
  QuietStderr() : saved(::dup(2)) {
    std::fflush(stderr);
    int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(null, 2);
    ::close(null);
  }
  ~QuietStderr() {
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
  }
  int saved;
};

const std::string kBody = "Meeting moved to 3pm, see you there.";

std::string payload(std::uint64_t n) { return R"({"msg-id":"msg-)" + std::to_string(n) + R"("})"; }

qmh::event::Event message(std::uint64_t n) {
  return qmh::event::Event{{{"from", "ep-7f3a"}, {"type", "msg"}, {"json", payload(n)}}, kBody};
}

struct Stores {
  explicit Stores(const std::filesystem::path& state_dir) {
    history = qmh::History::open(state_dir).value();
    spool = qmh::Spool::open(state_dir).value();
    for (int i = 0; i < kDevices; ++i)
      spool->register_device("phone-" + std::to_string(i)).value();
  }
  // Keeps the files from growing without bound over a long run.
  void empty_files() const {
    for (const auto& dir : {history->root(), spool->root()})
      for (const auto& e : std::filesystem::directory_iterator(dir))
        std::filesystem::resize_file(e.path(), 0);
  }
  std::shared_ptr<qmh::History> history;
  std::shared_ptr<qmh::Spool> spool;
  qmh::FanOut fan_out;
};

// The history line and the spool line of message(0), each with its "\n".
std::pair<std::string, std::string> lines_of_first_message() {
  const auto e = message(0);
  const std::string json(*e.attr("json"));
  std::string h, s;
  qmh::HistoryEntry::serialize({"msg-0", 1718000000000, qmh::Dir::In, "ep-7f3a", e.body, json}, h);
  qmh::SpoolEntry::serialize({"msg-0", 1718000000000, "ep-7f3a", "msg", e.body, json}, s);
  return {h + "\n", s + "\n"};
}

std::int64_t bytes_per_message() {
  auto [h, s] = lines_of_first_message();
  return static_cast<std::int64_t>(h.size() + kDevices * s.size());
}

void BM_OnInbound8(benchmark::State& state) {
  Stores stores(fresh_state_dir("on_inbound"));
  QuietStderr quiet;
  // Ids from a range of their own per run: the benchmark takes at most this many turns.
  constexpr std::uint64_t kMaxIterations = std::uint64_t{1} << 40;
  const std::uint64_t first = fresh_ids(kMaxIterations);
  std::uint64_t n = 0;
  for (auto _ : state) {
    qmh::on_inbound(*stores.history, *stores.spool, stores.fan_out, message(first + n));
    if (++n % 4096 == 0) {
      state.PauseTiming();
      stores.empty_files();
      state.ResumeTiming();
    }
  }
  state.SetBytesProcessed(state.iterations() * bytes_per_message());
}

void append(benchmark::State& state, const std::string& path, const std::string& line) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0 || ::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()) ||
      ::fsync(fd) != 0)
    state.SkipWithError("bare append failed");
  ::close(fd);
}

// The same nine appends as bare system calls, the lines made beforehand.
void BM_BareInbound8(benchmark::State& state) {
  Stores stores(fresh_state_dir("bare"));
  const std::string history_path = stores.history->file_path("ep-7f3a").string();
  std::vector<std::string> spool_paths;
  for (int i = 0; i < kDevices; ++i)
    spool_paths.push_back(stores.spool->file_path("phone-" + std::to_string(i)).string());
  const auto [h, s] = lines_of_first_message();
  std::uint64_t n = 0;
  for (auto _ : state) {
    append(state, history_path, h);
    for (const auto& p : spool_paths) append(state, p, s);
    if (++n % 4096 == 0) {
      state.PauseTiming();
      stores.empty_files();
      state.ResumeTiming();
    }
  }
  state.SetBytesProcessed(state.iterations() * bytes_per_message());
}

long resident_kib() {
  long pages = 0, resident = 0;
  if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

void BM_OnInboundMemory(benchmark::State& state) {
  QuietStderr quiet;
  for (auto _ : state) {
    const auto dir = fresh_state_dir("memory");
    Stores stores(dir);
    std::uint64_t n = fresh_ids(1'000'000);
    // Warm up allocator and file paths before the first reading.
    for (int i = 0; i < 500; ++i)
      qmh::on_inbound(*stores.history, *stores.spool, stores.fan_out, message(n++));
    stores.empty_files();
    const long start = resident_kib();
    for (int i = 0; i < kMemoryMessages; ++i) {
      qmh::on_inbound(*stores.history, *stores.spool, stores.fan_out, message(n++));
      if (i % 2000 == 1999) stores.empty_files();
    }
    const long with_cache = resident_kib();
    for (int i = 0; i < kMemoryMessages; ++i) {
      if (i % 500 == 0) stores.history = qmh::History::open(dir).value();
      qmh::on_inbound(*stores.history, *stores.spool, stores.fan_out, message(n++));
      if (i % 2000 == 1999) stores.empty_files();
    }
    const long without_cache = resident_kib();
    state.counters["rss_growth_kib_10k_one_cache"] = static_cast<double>(with_cache - start);
    state.counters["rss_growth_kib_10k_cache_dropped"] =
        static_cast<double>(without_cache - with_cache);
  }
}

BENCHMARK(BM_OnInbound8)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_BareInbound8)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_OnInboundMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return bench::run_interleaved(argc, argv, [](bench::MedianReporter& reporter) {
    // on_inbound's time per message as a multiple of the bare calls', medians of the runs.
    reporter.print_ratio("BM_OnInbound8/min_time:2.000/real_time",
                         "BM_BareInbound8/min_time:2.000/real_time", 1.2);
  });
}
