#include "platform/process.h"

#include <gtest/gtest.h>

#ifdef _WIN32

// These tests start POSIX shell programs; the Windows side is run through the test tools.
TEST(Process, NeedsPosixPrograms) { GTEST_SKIP() << "starts sh, cat and printf, and waits on pidfds: POSIX only"; }

#else

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "wait.h"

namespace qmh::platform {
namespace {

using Argv = std::vector<std::string>;

Captured run_ok(const Argv& argv, std::optional<std::string_view> body = std::nullopt) {
  auto r = run_captured(argv, body);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text);
  return r ? *r : Captured{};
}

TEST(RunCaptured, KeepsOutputsApartAndReportsExitCode) {
  auto c = run_ok({"sh", "-c", "printf 'out\\n'; printf err >&2; exit 3"});
  EXPECT_EQ(c.out, "out\n");
  EXPECT_EQ(c.err, "err");
  EXPECT_TRUE(c.status.exited());
  EXPECT_EQ(c.status.code, 3);
  EXPECT_FALSE(c.status.success());
}

TEST(RunCaptured, PassesEachArgumentUnchanged) {
  Argv argv = {"printf", "[%s]", "a b", "\"q\"", "it's", ";ls", "-x", "", "$HOME", "*", "é\t\n"};
  auto c = run_ok(argv);
  std::string expected;
  for (std::size_t i = 2; i < argv.size(); ++i) expected += "[" + argv[i] + "]";
  EXPECT_EQ(c.out, expected);
}

TEST(RunCaptured, BodyReachesStandardInputAndNoBodyIsNull) {
  auto c = run_ok({"cat"}, std::string_view("  hi\n"));
  EXPECT_EQ(c.out, "  hi\n");
  auto empty = run_ok({"cat"}, std::string_view());
  EXPECT_EQ(empty.out, "");
  auto none = run_ok({"sh", "-c", "cat; echo done"});
  EXPECT_EQ(none.out, "done\n");
}

// The child writes 16 MiB before it reads anything; neither side may block the other.
TEST(RunCaptured, LargeBodyAgainstLargeOutputDoesNotStall) {
  std::string body(16u << 20, 'b');
  auto c = run_ok({"sh", "-c", "head -c 16777216 /dev/zero; head -c 1000000 /dev/zero >&2; wc -c"},
                  std::string_view(body));
  ASSERT_EQ(c.out.size(), (16u << 20) + 9);
  EXPECT_EQ(c.out.substr(16u << 20), "16777216\n");
  EXPECT_EQ(c.err.size(), 1000000u);
  EXPECT_EQ(c.status.code, 0);
}

TEST(RunCaptured, BodyToAChildThatNeverReadsFailsTheWrite) {
  std::string body(8u << 20, 'x');
  auto r = run_captured({"true"}, std::string_view(body));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().stage, RunError::Stage::write_stdin);
  EXPECT_EQ(r.error().text, "Broken pipe (os error 32)");
}

TEST(RunCaptured, StartFailures) {
  struct Case {
    Argv argv;
    std::string text;
  };
  std::vector<Case> cases = {
      {{"qmh-no-such-program-xyz"}, "No such file or directory (os error 2)"},
      {{""}, "No such file or directory (os error 2)"},
      {{}, "No such file or directory (os error 2)"},
      {{"/nonexistent/dir/prog"}, "No such file or directory (os error 2)"},
      {{"/"}, "Permission denied (os error 13)"},
      {{"echo", std::string("a\0b", 3)}, "argument holds a NUL byte"},
  };
  for (const auto& c : cases) {
    auto r = run_captured(c.argv, std::nullopt);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().stage, RunError::Stage::spawn);
    EXPECT_EQ(r.error().text, c.text);
  }
}

TEST(Spawn, SignalDeathIsReported) {
  auto c = run_ok({"sh", "-c", "kill -9 $$"});
  EXPECT_FALSE(c.status.exited());
  EXPECT_EQ(c.status.signal, 9);
  EXPECT_FALSE(c.status.success());
}

TEST(Spawn, PidfdSignalsExitForTryWait) {
  auto child = spawn({"sh", "-c", "exit 7"}, {});
  ASSERT_TRUE(child.has_value());
  EXPECT_GT(child->pid(), 0);
  auto pidfd = child->open_pidfd();
  ASSERT_TRUE(pidfd.has_value()) << pidfd.error();
  pollfd p{pidfd->get(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, -1), 1);
  auto st = child->try_wait();
  ASSERT_TRUE(st.has_value());
  ASSERT_TRUE(st->has_value());
  EXPECT_EQ((*st)->code, 7);
}

TEST(Spawn, KillEndsAPipedChild) {
  SpawnOptions o;
  o.stdin_mode = Stdio::pipe;
  o.stdout_mode = Stdio::pipe;
  o.stderr_mode = Stdio::null;
  auto child = spawn({"cat"}, o);
  ASSERT_TRUE(child.has_value());
  EXPECT_TRUE(child->stdin_pipe().valid());
  EXPECT_TRUE(child->stdout_pipe().valid());
  EXPECT_FALSE(child->stderr_pipe().valid());
  auto still = child->try_wait();
  ASSERT_TRUE(still.has_value());
  EXPECT_FALSE(still->has_value());
  ASSERT_TRUE(child->kill().has_value());
  auto st = child->wait();
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->signal, 9);
}

// With the job guard on, a child dies with the thread that started it.
TEST(Spawn, ChildrenDieWithHostWhenSet) {
  set_children_die_with_host(true);
  Child child;
  std::thread([&] {
    SpawnOptions o;
    o.stdout_mode = Stdio::pipe;
    auto c = spawn({"sleep", "1000"}, o);
    ASSERT_TRUE(c.has_value());
    child = std::move(*c);
  }).join();
  set_children_die_with_host(false);
  char b;
  EXPECT_EQ(::read(child.stdout_pipe().get(), &b, 1), 0);  // the pipe ends with the child
  auto st = child.wait();
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->signal, 9);
}

// One "Sig...:" mask of a /proc/<pid>/status text, as bits.
unsigned long long status_mask(const std::string& status, const std::string& key) {
  const auto at = status.find("\n" + key + ":");
  if (at == std::string::npos) return ~0ull;
  return std::stoull(status.substr(at + key.size() + 2), nullptr, 16);
}

unsigned long long bit(int sig) { return 1ull << (sig - 1); }

// The child starts with no signal blocked and SIGPIPE at its default, whatever the starting
// thread blocks and the host ignores; the thread's own mask is as it was.
TEST(Spawn, ChildStartsWithSignalsAtTheirDefaults) {
  sigset_t usr1, before, after;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &usr1, &before), 0);
  const auto old_pipe = ::signal(SIGPIPE, SIG_IGN);
  auto c = run_ok({"cat", "/proc/self/status"});
  ::signal(SIGPIPE, old_pipe);
  pthread_sigmask(SIG_SETMASK, nullptr, &after);
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  EXPECT_EQ(status_mask(c.out, "SigBlk"), 0u) << c.out;
  EXPECT_EQ(status_mask(c.out, "SigIgn") & bit(SIGPIPE), 0u) << c.out;
  EXPECT_EQ(sigismember(&after, SIGUSR1), 1);
  EXPECT_EQ(sigismember(&after, SIGUSR2), sigismember(&before, SIGUSR2));
  EXPECT_EQ(sigismember(&after, SIGTERM), sigismember(&before, SIGTERM));
}

std::atomic<int> g_fork_handlers_run{0};

// A start is no fork: it runs none of the process's fork handlers, glibc's own among them
// (which lock every malloc arena, so that each thread that allocates waits for the copy of
// the host's address space).
TEST(Spawn, RunsNoForkHandlers) {
  static const int registered = ::pthread_atfork([] { ++g_fork_handlers_run; }, nullptr, nullptr);
  ASSERT_EQ(registered, 0);
  const int before = g_fork_handlers_run.load();
  auto c = run_ok({"true"});
  EXPECT_TRUE(c.status.success());
  EXPECT_EQ(g_fork_handlers_run.load(), before);
}

// Starts from many threads at once each reach their own program with their own arguments.
TEST(Spawn, ConcurrentStartsFromManyThreads) {
  constexpr int kThreads = 8, kEach = 20;
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < kEach && failures[t].empty(); ++i) {
        const std::string id = std::to_string(t) + "." + std::to_string(i);
        auto r = run_captured({"printf", "%s", id}, std::nullopt);
        if (!r) failures[t] = id + ": " + r.error().text;
        else if (r->out != id || !r->status.success()) failures[t] = id + ": got " + r->out;
      }
    });
  }
  for (auto& th : threads) th.join();
  for (const auto& f : failures) EXPECT_EQ(f, "");
}

// The file's text once it ends with a line feed; empty (and a failure) if it never does.
std::string wait_for_file(const std::filesystem::path& p) {
  std::string s;
  bool written = qmh::testing::wait_until([&] {
    std::ifstream f(p);
    std::stringstream ss;
    ss << f.rdbuf();
    s = ss.str();
    return !s.empty() && s.back() == '\n';
  });
  EXPECT_TRUE(written) << p << " was never written";
  return written ? s : std::string();
}

TEST(SpawnDetached, RunsInItsOwnSessionOutsideTheHost) {
  auto dir = std::filesystem::temp_directory_path() / ("qmh-detach-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto out = dir / "stat";
  for (auto delay : {std::chrono::milliseconds(0), std::chrono::milliseconds(50)}) {
    std::filesystem::remove(out);
    // Fields after the command: state, ppid, pgrp, session.
    auto r = spawn_detached({"sh", "-c", "read s < /proc/$$/stat; echo \"$$ ${s#*) }\" > \"$1\"",
                             "sh", out.string()},
                            delay);
    ASSERT_TRUE(r.has_value()) << r.error();
    std::istringstream line(wait_for_file(out));
    long pid = 0, ppid = 0, pgrp = 0, session = 0;
    std::string state;
    line >> pid >> state >> ppid >> pgrp >> session;
    ASSERT_GT(pid, 0);
    EXPECT_NE(ppid, ::getpid());
    EXPECT_NE(session, ::getsid(0));
    EXPECT_NE(pgrp, ::getpgrp());
  }
  std::filesystem::remove_all(dir);
}

TEST(SpawnDetached, ReportsAProgramThatCannotStart) {
  for (auto delay : {std::chrono::milliseconds(0), std::chrono::milliseconds(3000)}) {
    auto r = spawn_detached({"qmh-no-such-program-xyz"}, delay);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "No such file or directory (os error 2)");
  }
  // A delayed start also refuses a file it could not execute.
  auto file = std::filesystem::temp_directory_path() /
              ("qmh-not-executable-" + std::to_string(::getpid()));
  std::ofstream(file) << "#!/bin/sh\n";
  std::filesystem::permissions(file, std::filesystem::perms::owner_read |
                                         std::filesystem::perms::owner_write);
  auto r = spawn_detached({file.string()}, std::chrono::milliseconds(3000));
  std::filesystem::remove(file);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Permission denied (os error 13)");
}

}  // namespace
}  // namespace qmh::platform

#endif
