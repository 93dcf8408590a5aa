// A process that appends to and drains a spool is killed at random moments; no line that
// was appended and not yet drained may be lost, and every line must still read back.
#include <gtest/gtest.h>

#ifdef _WIN32

// The killed process is a fork of the test; Windows has no fork.
TEST(SpoolCrash, KilledAtRandomMomentsLosesNoUndeliveredLine) {
  GTEST_SKIP() << "kills a forked child of the test, and Windows has no fork";
}

#else

#include <csignal>
#include <cstdint>
#include <random>
#include <set>
#include <sys/wait.h>
#include <unistd.h>

#include "spool.h"
#include "test_files.h"
#include "text.h"

namespace qmh {
namespace {

// What the child reports through the pipe, each after the step returned.
struct Progress {
  char op;        // 'A' appended `seq`; 'P' peeked up to `seq` (0: nothing) and commits next; 'C' committed
  std::uint64_t seq;
};

SpoolEntry numbered(std::uint64_t seq) {
  // Long bodies make the rewrite of a commit take a while, so kills land inside it too.
  return SpoolEntry{.msg_id = std::nullopt, .ts_ms = seq, .from = "peer", .kind = "msg",
                    .body = std::string(300, 'x'), .json = std::nullopt};
}

[[noreturn]] void child_loop(const std::filesystem::path& state, std::uint64_t seq, int out,
                             std::uint32_t seed) {
  auto spool = Spool::open(state);
  if (!spool || !(*spool)->register_device("d")) ::_exit(3);
  std::mt19937 rng(seed);
  auto report = [&](char op, std::uint64_t value) {
    Progress p{op, value};
    if (::write(out, &p, sizeof p) != sizeof p) ::_exit(4);
  };
  for (;; ++seq) {
    if (!(*spool)->append_all(numbered(seq))) ::_exit(5);
    report('A', seq);
    if (rng() % 3 != 0) continue;
    auto peeked = (*spool)->peek("d");
    if (!peeked) ::_exit(6);
    // Drain only a part, so that the file stays long and each rewrite takes a while. A torn
    // fragment left by an earlier kill is a line without an entry: entries are counted, and
    // the lines to commit are those up to the last entry drained.
    const std::size_t entries = peeked->entries.size();
    const std::size_t k = entries > 150 ? entries - rng() % 20 : rng() % (entries / 4 + 1);
    report('P', k == 0 ? 0 : peeked->entries[k - 1].ts_ms);
    const std::size_t n = k == 0 ? 0 : peeked->entry_lines[k - 1] + 1;
    if (!(*spool)->commit("d", n)) ::_exit(7);
    report('C', 0);
  }
}

bool read_progress(int fd, Progress& p) {
  std::size_t got = 0;
  auto* bytes = reinterpret_cast<char*>(&p);
  while (got < sizeof p) {
    ssize_t n = ::read(fd, bytes + got, sizeof p - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

TEST(SpoolCrash, KilledAtRandomMomentsLosesNoUndeliveredLine) {
  qmh::testing::TempDir dir;
  const auto state = dir.path() / "state";
  std::mt19937 rng(20240611);
  std::set<std::uint64_t> present;  // what the file holds at the start of a round
  std::uint64_t next_seq = 1;
  constexpr int kRounds = 120;

  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const std::uint32_t child_seed = rng();
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      child_loop(state, next_seq, fds[1], child_seed);
    }
    ::close(fds[1]);

    std::set<std::uint64_t> required = present;  // must be in the file after the kill
    std::uint64_t in_flight_drain = 0;           // seqs up to this one may have gone
    std::uint64_t last_appended = next_seq - 1;
    auto apply = [&](const Progress& p) {
      if (p.op == 'A') {
        required.insert(p.seq);
        last_appended = p.seq;
      } else if (p.op == 'P') {
        in_flight_drain = p.seq;
      } else if (p.op == 'C') {
        required.erase(required.begin(), required.upper_bound(in_flight_drain));
        in_flight_drain = 0;
      }
    };

    // Kill after a random number of steps, or just after a drain began, and a random spin
    // later, so that the kill lands anywhere inside the step that follows.
    const int steps = 1 + static_cast<int>(rng() % 60);
    const bool inside_commit = rng() % 2 == 0;
    Progress p{};
    for (int i = 0; read_progress(fds[0], p); ++i) {
      apply(p);
      if (i + 1 >= steps && (!inside_commit || p.op == 'P')) break;
    }
    volatile unsigned sink = 0;
    for (unsigned spin = rng() % 200000; spin > 0; --spin) sink = sink + spin;
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child stopped by itself, status " << status;
    while (read_progress(fds[0], p)) apply(p);
    ::close(fds[0]);

    // An append that had begun may or may not have landed; a drain that had peeked may or
    // may not have removed what it peeked.
    const std::uint64_t maybe_appended = last_appended + 1;
    auto spool = Spool::open(state).value();
    ASSERT_EQ(spool->devices(), std::vector<std::string>{"d"});
    auto text = platform::read_text(spool->file_path("d"));
    ASSERT_TRUE(text) << text.error().text;
    std::set<std::uint64_t> found;
    std::uint64_t previous = 0;
    for (auto line : text::split_lines(*text)) {
      auto e = SpoolEntry::deserialize(line);
      // A kill inside an append may leave a torn fragment; it stays a line of its own that
      // the reader skips, and must not take a whole line with it.
      if (!e) {
        EXPECT_EQ(line.find('\n'), std::string_view::npos);
        continue;
      }
      ASSERT_GT(e->ts_ms, previous) << "out of order or repeated";
      previous = e->ts_ms;
      found.insert(e->ts_ms);
      EXPECT_TRUE(required.contains(e->ts_ms) || e->ts_ms == maybe_appended)
          << "line " << e->ts_ms << " came back";
    }
    for (auto seq : required) {
      if (seq > in_flight_drain) {
        ASSERT_TRUE(found.contains(seq)) << "lost line " << seq;
      }
    }
    if (::testing::Test::HasFailure()) return;
    present = found;
    next_seq = maybe_appended + 1;
  }
}

}  // namespace
}  // namespace qmh

#endif
