// Reading the tool's EVENT text: parse_events over poll outputs of 1 MiB and 16 MiB, and
// PartAssembler::push_line over 100,000 fragment lines. The ratio printed after the run is
// the throughput at 1 MiB over that at 16 MiB, i.e. the time per MiB at 16 MiB as a multiple
// of that at 1 MiB; reading is linear when it stays near 1.
#include <string>
#include <vector>

#include "bench_util.h"
#include "event.h"
#include "part_assembler.h"

namespace {

using qmh::event::PartAssembler;

constexpr std::size_t kMiB = 1 << 20;

// One event as the tool prints it: routing attributes, a JSON payload in an attribute and
// an escaped body of a few hundred bytes.
std::string event_text(std::size_t n) {
  std::string body;
  for (std::size_t k = 0; k < 3 + n % 5; ++k)
    body += "line " + std::to_string(k) + " of message " + std::to_string(n) +
            " &amp; a &lt;tag&gt; and &quot;quotes&quot; \xC3\xA9t\xC3\xA9<br>";
  return "<EVENT from=\"peer-" + std::to_string(n % 97) + "\" type=\"text\" json=\"{&quot;msg-id&quot;:&quot;m" +
         std::to_string(n) + "&quot;,&quot;kind&quot;:&quot;chat&quot;}\">" + body + "</EVENT>";
}

// A poll's output of about `size` bytes: events one per line, with the tool's other lines
// between some of them.
std::string poll_output(std::size_t size) {
  std::string out;
  out.reserve(size + 4096);
  for (std::size_t n = 0; out.size() < size; ++n) {
    if (n % 7 == 0) out += "poll: session ok, " + std::to_string(n) + " queued\n";
    out += event_text(n);
    out += '\n';
  }
  return out;
}

// 100,000 lines, each one fragment: 25,000 events cut into four chunks each, sent with up
// to eight groups open at once and the chunks of a group out of order.
std::vector<std::string> fragment_lines() {
  std::vector<std::string> lines;
  constexpr std::size_t kEvents = 25'000, kParts = 4, kOpen = 8;
  const std::size_t order[kParts] = {2, 0, 3, 1};
  for (std::size_t base = 0; base < kEvents; base += kOpen) {
    for (std::size_t p = 0; p < kParts; ++p) {
      for (std::size_t n = base; n < base + kOpen && n < kEvents; ++n) {
        std::string text = event_text(n);
        std::size_t step = text.size() / kParts + 1, i = order[p];
        lines.push_back("<EVENT-PART id=\"ev-" + std::to_string(n) + "\" seq=\"" + std::to_string(i) + "/" +
                        std::to_string(kParts) + "\">" + text.substr(i * step, step) + "</EVENT-PART>");
      }
    }
  }
  return lines;
}

void parse_events_of(benchmark::State& state, std::size_t mib) {
  const std::string input = poll_output(mib * kMiB);
  std::size_t events = 0;
  for (auto _ : state) {
    auto parsed = qmh::event::parse_events(input);
    events = parsed.size();
    benchmark::DoNotOptimize(parsed);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
  state.counters["events"] = static_cast<double>(events);
}
void BM_ParseEvents1MiB(benchmark::State& state) { parse_events_of(state, 1); }
void BM_ParseEvents16MiB(benchmark::State& state) { parse_events_of(state, 16); }
BENCHMARK(BM_ParseEvents1MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseEvents16MiB)->Unit(benchmark::kMillisecond);

void BM_PushLine(benchmark::State& state) {
  const std::vector<std::string> lines = fragment_lines();
  std::size_t bytes = 0, texts = 0;
  for (const auto& l : lines) bytes += l.size();
  for (auto _ : state) {
    PartAssembler assembler;
    texts = 0;
    for (const auto& l : lines) texts += assembler.push_line(l).size();
    benchmark::DoNotOptimize(texts);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * lines.size()));
  state.counters["events"] = static_cast<double>(texts);
}
BENCHMARK(BM_PushLine)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratio("BM_ParseEvents1MiB", "BM_ParseEvents16MiB");
  benchmark::Shutdown();
  return 0;
}
