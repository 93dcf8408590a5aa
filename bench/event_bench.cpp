// Reading the tool's EVENT text: parse_events over poll outputs of 1 MiB and 16 MiB, and
// PartAssembler::push_line over 100,000 fragment lines. The ratios printed after the run are
// the CPU time per MiB at 16 MiB as a multiple of that at 1 MiB (medians of interleaved
// repetitions); reading is linear when they stay near 1.
//
// Both sizes warm up first and run for long enough to take many turns: a single turn of
// the 16 MiB case would mostly measure the heap growing (fresh pages faulted in) for its
// first 16 MiB of events, which the 1 MiB case pays once and spreads over hundreds of turns.
//
// Two 1 MiB baselines: the same 1 MiB text every turn, which stays in the cache with its
// result, and the 16 MiB text cut into sixteen slices at line ends, one slice a turn, which
// reads the text as cold as the 16 MiB case does. Against the second, the ratio is what one
// call over 16 MiB costs beyond sixteen calls over the same bytes. The 16 MiB case's text
// and result (about 36 MiB) outgrow the cache, so it also pays most for other programs
// sharing the cache and memory: compare runs on a quiet machine.
#include <algorithm>
#include <string>
#include <string_view>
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
BENCHMARK(BM_ParseEvents1MiB)->Unit(benchmark::kMillisecond)->MinWarmUpTime(0.5)->MinTime(2.0);
BENCHMARK(BM_ParseEvents16MiB)->Unit(benchmark::kMillisecond)->MinWarmUpTime(0.5)->MinTime(2.0);

// `text` in sixteen slices, each ending at the first line end after its sixteenth; a line
// holds whole events, so the slices hold between them every event of the text.
std::vector<std::string_view> sixteenths(std::string_view text) {
  std::vector<std::string_view> slices;
  std::size_t pos = 0;
  for (std::size_t k = 1; k <= 16 && pos < text.size(); ++k) {
    std::size_t end = k == 16 ? std::string_view::npos : text.find('\n', std::max(pos, text.size() * k / 16));
    end = end == std::string_view::npos ? text.size() : end + 1;
    slices.push_back(text.substr(pos, end - pos));
    pos = end;
  }
  return slices;
}

void BM_ParseEvents1MiBOf16(benchmark::State& state) {
  const std::string input = poll_output(16 * kMiB);
  const std::vector<std::string_view> slices = sixteenths(input);
  std::size_t turn = 0;
  for (auto _ : state) {
    auto parsed = qmh::event::parse_events(slices[turn++ % slices.size()]);
    benchmark::DoNotOptimize(parsed);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size() / slices.size()));
}
BENCHMARK(BM_ParseEvents1MiBOf16)->Unit(benchmark::kMillisecond)->MinWarmUpTime(0.5)->MinTime(2.0);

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
  return bench::run_interleaved(argc, argv, [](bench::MedianReporter& reporter) {
    const auto per_mib = [&](const char* base, const char* label, const char* goal) {
      const auto one = reporter.times.find(std::string(base) + "/min_time:2.000/min_warmup_time:0.500");
      const auto sixteen = reporter.times.find("BM_ParseEvents16MiB/min_time:2.000/min_warmup_time:0.500");
      if (one != reporter.times.end() && sixteen != reporter.times.end() && one->second > 0)
        std::printf("parse_events time per MiB, 16 MiB / %s: %.2fx%s\n", label,
                    sixteen->second / 16 / one->second, goal);
    };
    per_mib("BM_ParseEvents1MiB", "1 MiB", " (goal at most 1.30x)");
    per_mib("BM_ParseEvents1MiBOf16", "1 MiB slices of the same text", "");
  }, /*cpu=*/true);
}
