#include "platform/process.h"

#include "platform/files.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace qmh::platform {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

namespace {

std::string os_error_text(int code) { return os_error(code).text; }
std::string last_error() { return os_error_text(errno); }

// Moves a fresh descriptor off 0..2 so that a host started with a closed standard stream
// cannot have a pipe end clobbered by the child's dup2 onto that stream.
int above_stdio(int fd) {
  if (fd < 0 || fd > 2) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  int saved = errno;
  ::close(fd);
  errno = saved;
  return moved;
}

std::expected<std::pair<UniqueFd, UniqueFd>, std::string> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(last_error());
  UniqueFd r(above_stdio(fds[0]));
  UniqueFd w(above_stdio(fds[1]));
  if (!r || !w) return std::unexpected(last_error());
  return std::pair{std::move(r), std::move(w)};
}

std::expected<UniqueFd, std::string> open_null() {
  UniqueFd fd(above_stdio(::open("/dev/null", O_RDWR | O_CLOEXEC)));
  if (!fd) return std::unexpected(last_error());
  return fd;
}

// Everything exec needs, prepared before the child starts, so that it only makes
// async-signal-safe calls: the candidate paths of the program (PATH lookup as execvp does
// it) and argv.
struct ExecPlan {
  std::vector<std::string> candidates;
  std::vector<std::string> args;
  std::vector<char*> argv;
  std::vector<const char*> paths;  // the candidates' texts
};

// Code that runs in the child of spawn() until its exec, on the host's memory: without the
// sanitizers' bookkeeping, whose marks for the child's frames (on the starting thread's
// stack) would outlive the child, which never returns from them.
#define QMH_CHILD_CODE __attribute__((no_sanitize("address", "undefined")))

std::expected<ExecPlan, std::string> plan_exec(const std::vector<std::string>& argv) {
  if (argv.empty() || argv[0].empty()) return std::unexpected(os_error_text(ENOENT));
  for (const auto& a : argv)
    if (a.find('\0') != std::string::npos)
      return std::unexpected(std::string("argument holds a NUL byte"));
  ExecPlan plan;
  plan.args = argv;
  for (auto& a : plan.args) plan.argv.push_back(a.data());
  plan.argv.push_back(nullptr);
  const std::string& prog = argv[0];
  if (prog.find('/') != std::string::npos) {
    plan.candidates.push_back(prog);
    plan.paths.push_back(plan.candidates.back().c_str());
    return plan;
  }
  const char* env_path = std::getenv("PATH");
  std::string_view path = env_path ? env_path : "/bin:/usr/bin";
  while (true) {
    auto colon = path.find(':');
    std::string_view dir = path.substr(0, colon);
    plan.candidates.push_back(dir.empty() ? prog : std::string(dir) + "/" + prog);
    if (colon == std::string_view::npos) break;
    path.remove_prefix(colon + 1);
  }
  for (const auto& c : plan.candidates) plan.paths.push_back(c.c_str());
  return plan;
}

// In the child: tries each candidate like execvp and returns the errno to report.
QMH_CHILD_CODE int exec_candidates(const char* const* paths, std::size_t count, char* const* argv) {
  bool saw_eacces = false;
  int err = ENOENT;
  for (std::size_t i = 0; i < count; ++i) {
    ::execve(paths[i], argv, environ);
    err = errno;
    if (err == EACCES) {
      saw_eacces = true;
      continue;
    }
    if (err == ENOENT || err == ENOTDIR || err == ESTALE || err == ENODEV || err == ETIMEDOUT ||
        err == ENAMETOOLONG || err == ELOOP)
      continue;
    return err;
  }
  return saw_eacces ? EACCES : err;
}

// Before a delayed start: 0 when some candidate is a regular file we may execute, else the
// errno exec would most likely give (EACCES when one exists but cannot be executed).
int find_runnable(const ExecPlan& plan) {
  int err = ENOENT;
  for (const auto& c : plan.candidates) {
    struct stat st{};
    if (::stat(c.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::access(c.c_str(), X_OK) == 0) return 0;
    err = EACCES;
  }
  return err;
}

// In the child: the host may block or ignore signals (SIGPIPE while it writes a pipe); the
// program starts with none blocked and SIGPIPE at its default.
void reset_signals() {
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(SIGPIPE, &dfl, nullptr);
}

// What the child of spawn() is given, and the errno it leaves when it ends without its exec.
struct ChildStart {
  const char* const* paths;
  std::size_t path_count;
  char* const* argv;
  int fds[3];  // the child's standard streams, -1 where it inherits ours
  bool die_with_host;
  pid_t host_pid;
  int err;
};

constexpr std::size_t kChildStackSize = 64 * 1024;

// The child of spawn(), from clone to exec. It shares the host's memory, so it writes none of
// it but `err`, and makes only async-signal-safe calls; every signal is blocked on entry.
QMH_CHILD_CODE int run_child(void* arg) {
  auto* start = static_cast<ChildStart*>(arg);
  if (start->die_with_host) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != start->host_pid) ::_exit(127);
  }
  // A handler of the host's must not run here, on its memory: each goes back to the default
  // (as exec would set it) before the signals are unblocked, and so does an ignored SIGPIPE.
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction current{};
    if (::sigaction(sig, nullptr, &current) != 0) continue;
    const bool handled = current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN;
    if (handled || sig == SIGPIPE) ::sigaction(sig, &dfl, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int target = 0; target < 3; ++target) {
    if (start->fds[target] >= 0 && ::dup2(start->fds[target], target) < 0) {
      start->err = errno;
      ::_exit(127);
    }
  }
  start->err = exec_candidates(start->paths, start->path_count, start->argv);
  ::_exit(127);
}

void write_errno(int fd, int err) {
  while (::write(fd, &err, sizeof err) < 0 && errno == EINTR) {
  }
}

// Reads the errno a failed exec reported through the close-on-exec pipe; 0 when the pipe
// ended empty (the exec succeeded).
int read_exec_errno(int fd) {
  int err = 0;
  std::size_t got = 0;
  while (got < sizeof err) {
    ssize_t n = ::read(fd, reinterpret_cast<char*>(&err) + got, sizeof err - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got == sizeof err ? err : 0;
}

ExitStatus status_of(int wstatus) {
  ExitStatus s;
  if (WIFEXITED(wstatus)) {
    s.code = WEXITSTATUS(wstatus);
  } else if (WIFSIGNALED(wstatus)) {
    s.signal = WTERMSIG(wstatus);
    s.code = 128 + s.signal;
  }
  return s;
}

std::expected<UniqueFd, std::string> stream_end(Stdio mode, UniqueFd& host_end, bool child_reads) {
  switch (mode) {
    case Stdio::inherit:
      return UniqueFd();
    case Stdio::null:
      return open_null();
    case Stdio::pipe: {
      auto p = make_pipe();
      if (!p) return std::unexpected(p.error());
      host_end = std::move(child_reads ? p->second : p->first);
      return std::move(child_reads ? p->first : p->second);
    }
  }
  return UniqueFd();
}

}  // namespace

Child::Child(Child&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      reaped_(o.reaped_),
      stdin_(std::move(o.stdin_)),
      stdout_(std::move(o.stdout_)),
      stderr_(std::move(o.stderr_)) {}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    if (pid_ > 0 && !reaped_) reap_in_background();
    pid_ = std::exchange(o.pid_, -1);
    reaped_ = o.reaped_;
    stdin_ = std::move(o.stdin_);
    stdout_ = std::move(o.stdout_);
    stderr_ = std::move(o.stderr_);
  }
  return *this;
}

Child::~Child() {
  stdin_.reset();
  stdout_.reset();
  stderr_.reset();
  if (pid_ > 0 && !reaped_) reap_in_background();
}

void Child::reap_in_background() {
  int pid = pid_;
  reaped_ = true;
  // Blocks until the child exits, however long that takes; the thread holds nothing else.
  std::thread([pid] {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

std::expected<ExitStatus, std::string> Child::wait() {
  stdin_.reset();
  int ws = 0;
  while (true) {
    if (::waitpid(pid_, &ws, 0) >= 0) break;
    if (errno != EINTR) return std::unexpected(last_error());
  }
  reaped_ = true;
  return status_of(ws);
}

std::expected<std::optional<ExitStatus>, std::string> Child::try_wait() {
  int ws = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &ws, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return std::unexpected(last_error());
  if (r == 0) return std::optional<ExitStatus>();
  reaped_ = true;
  return std::optional<ExitStatus>(status_of(ws));
}

std::expected<void, std::string> Child::kill() {
  if (reaped_) return {};
  if (::kill(pid_, SIGKILL) != 0) return std::unexpected(last_error());
  return {};
}

std::expected<UniqueFd, std::string> Child::open_pidfd() const {
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  if (fd < 0) return std::unexpected(last_error());
  return UniqueFd(fd);
}

int Child::release() {
  reaped_ = true;
  return pid_;
}

std::expected<Child, std::string> spawn(const std::vector<std::string>& argv,
                                        const SpawnOptions& options) {
  auto plan = plan_exec(argv);
  if (!plan) return std::unexpected(plan.error());

  Child child;
  auto in = stream_end(options.stdin_mode, child.stdin_, true);
  if (!in) return std::unexpected(in.error());
  auto out = stream_end(options.stdout_mode, child.stdout_, false);
  if (!out) return std::unexpected(out.error());
  auto err = stream_end(options.stderr_mode, child.stderr_, false);
  if (!err) return std::unexpected(err.error());

  ChildStart start{plan->paths.data(), plan->paths.size(), plan->argv.data(),
                   {in->get(), out->get(), err->get()}, children_die_with_host(), ::getpid(), 0};
  // The child shares our memory and runs on this block of our stack; this thread alone waits
  // for its exec (or its end), without the copy of the address space and the fork handlers
  // (malloc's locks among them) that a fork would take while every other thread waits.
  alignas(64) std::byte stack[kChildStackSize];
  // Blocked until the child has put every handler of ours aside (it shares our memory).
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t pid =
      ::clone(run_child, stack + sizeof stack, CLONE_VM | CLONE_VFORK | SIGCHLD, &start);
  const int clone_errno = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) return std::unexpected(os_error_text(clone_errno));

  in->reset();
  out->reset();
  err->reset();
  child.pid_ = pid;
  if (start.err != 0) {
    child.wait();
    return std::unexpected(os_error_text(start.err));
  }
  return child;
}

std::expected<void, std::string> spawn_detached(const std::vector<std::string>& argv,
                                                std::chrono::milliseconds delay) {
  auto plan = plan_exec(argv);
  if (!plan) return std::unexpected(plan.error());
  const bool delayed = delay.count() > 0;
  if (delayed)
    if (int e = find_runnable(*plan); e != 0) return std::unexpected(os_error_text(e));
  auto null = open_null();
  if (!null) return std::unexpected(null.error());
  auto report = make_pipe();
  if (!report) return std::unexpected(report.error());

  const int null_fd = null->get();
  const int report_fd = report->second.get();
  struct timespec pause{};
  pause.tv_sec = static_cast<time_t>(delay.count() / 1000);
  pause.tv_nsec = static_cast<long>(delay.count() % 1000) * 1000000L;

  pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(last_error());
  if (pid == 0) {
    ::setsid();
    pid_t grandchild = ::fork();
    if (grandchild < 0) {
      write_errno(report_fd, errno);
      ::_exit(1);
    }
    if (grandchild > 0) ::_exit(0);
    reset_signals();
    for (int target = 0; target < 3; ++target) ::dup2(null_fd, target);
    if (delayed) {
      ::close(report_fd);
      while (::nanosleep(&pause, &pause) != 0 && errno == EINTR) {
      }
    }
    int e = exec_candidates(plan->paths.data(), plan->paths.size(), plan->argv.data());
    if (!delayed) write_errno(report_fd, e);
    ::_exit(127);
  }

  report->second.reset();
  null->reset();
  int ws = 0;
  while (::waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
  }
  if (int e = read_exec_errno(report->first.get()); e != 0) return std::unexpected(os_error_text(e));
  return {};
}

namespace {

// Blocks SIGPIPE on the calling thread for its lifetime, so a write to a pipe whose reader
// has gone fails with EPIPE instead of ending the host; a SIGPIPE raised meanwhile is
// consumed before the old mask comes back.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGPIPE);
    sigset_t old;
    pthread_sigmask(SIG_BLOCK, &set_, &old);
    was_blocked_ = sigismember(&old, SIGPIPE) == 1;
  }
  ~SigpipeBlock() {
    if (was_blocked_) return;
    sigset_t pending;
    sigpending(&pending);
    if (sigismember(&pending, SIGPIPE) == 1) {
      struct timespec zero{};
      while (sigtimedwait(&set_, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_UNBLOCK, &set_, nullptr);
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

 private:
  sigset_t set_;
  bool was_blocked_ = false;
};

}  // namespace

std::expected<Captured, RunError> run_captured(const std::vector<std::string>& argv,
                                               std::optional<std::string_view> stdin_body,
                                               bool no_window) {
  SpawnOptions options;
  options.stdin_mode = stdin_body ? Stdio::pipe : Stdio::null;
  options.stdout_mode = Stdio::pipe;
  options.stderr_mode = Stdio::pipe;
  options.no_window = no_window;
  auto child = spawn(argv, options);
  if (!child) return std::unexpected(RunError{RunError::Stage::spawn, child.error()});

  SigpipeBlock sigpipe_block;
  UniqueFd& in = child->stdin_pipe();
  std::string_view body = stdin_body.value_or(std::string_view());
  if (in) {
    if (body.empty()) in.reset();
    else ::fcntl(in.get(), F_SETFL, ::fcntl(in.get(), F_GETFL) | O_NONBLOCK);
  }

  Captured result;
  UniqueFd* outputs[2] = {&child->stdout_pipe(), &child->stderr_pipe()};
  std::string* sinks[2] = {&result.out, &result.err};
  char buf[65536];
  while (in || *outputs[0] || *outputs[1]) {
    pollfd fds[3];
    nfds_t n = 0;
    int slot[3];
    if (in) { fds[n] = {in.get(), POLLOUT, 0}; slot[n++] = -1; }
    for (int i = 0; i < 2; ++i)
      if (*outputs[i]) { fds[n] = {outputs[i]->get(), POLLIN, 0}; slot[n++] = i; }
    if (::poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(RunError{RunError::Stage::wait, last_error()});
    }
    for (nfds_t k = 0; k < n; ++k) {
      if (fds[k].revents == 0) continue;
      if (slot[k] < 0) {
        ssize_t w = ::write(in.get(), body.data(), std::min<std::size_t>(body.size(), sizeof buf));
        if (w < 0) {
          if (errno == EINTR || errno == EAGAIN) continue;
          return std::unexpected(RunError{RunError::Stage::write_stdin, last_error()});
        }
        body.remove_prefix(static_cast<std::size_t>(w));
        if (body.empty()) in.reset();
        continue;
      }
      UniqueFd& fd = *outputs[slot[k]];
      ssize_t r = ::read(fd.get(), buf, sizeof buf);
      if (r < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return std::unexpected(RunError{RunError::Stage::wait, last_error()});
      }
      if (r == 0) fd.reset();
      else sinks[slot[k]]->append(buf, static_cast<std::size_t>(r));
    }
  }
  auto status = child->wait();
  if (!status) return std::unexpected(RunError{RunError::Stage::wait, status.error()});
  result.status = *status;
  return result;
}

std::expected<std::size_t, std::string> read_pipe(int fd, std::span<char> buf) {
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(last_error());
  }
}

std::uint32_t current_process_id() { return static_cast<std::uint32_t>(::getpid()); }

}  // namespace qmh::platform
