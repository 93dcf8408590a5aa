// Runs a piece of a test in a forked child, for what must not touch the test process
// itself (resource limits, being killed). POSIX only: a test that needs it starts with
// QMH_SKIP_WITHOUT_FORK(), which skips it on Windows.
#pragma once

#include <functional>

#include <gtest/gtest.h>

#ifdef _WIN32

#define QMH_SKIP_WITHOUT_FORK() \
  GTEST_SKIP() << "needs fork and a file size limit, which Windows does not have"

#define RLIM_INFINITY (~0ull)

namespace qmh::testing {

// Never called: the tests that use these are skipped first.
inline int run_in_child(const std::function<int()>&) { return -1; }
inline void limit_file_size(unsigned long long) {}

}  // namespace qmh::testing

#else

#include <csignal>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#define QMH_SKIP_WITHOUT_FORK() static_cast<void>(0)

namespace qmh::testing {

// The child's exit code, or -1 when it did not exit normally.
inline int run_in_child(const std::function<int()>& body) {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Makes writes past `bytes` in any file fail with EFBIG, as a full disk would fail them.
inline void limit_file_size(rlim_t bytes) {
  ::signal(SIGXFSZ, SIG_IGN);
  rlimit lim{};
  ::getrlimit(RLIMIT_FSIZE, &lim);
  lim.rlim_cur = bytes;
  ::setrlimit(RLIMIT_FSIZE, &lim);
}

}  // namespace qmh::testing

#endif
