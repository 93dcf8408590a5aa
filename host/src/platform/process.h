// Child processes: start a program from an argument vector (never through a shell), with
// each standard stream inherited, connected to the null device or piped; wait for its exit;
// run it to completion with a body on standard input and both outputs captured.
//
// Every child started here inherits the host's environment and working directory. Pipe ends
// kept by the host are close-on-exec (on Windows: not inheritable, and every child is given
// the list of the handles it may inherit), so concurrent spawns on other threads never leak
// them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qmh::platform {

// An owned file descriptor, closed on destruction. Move-only. On Windows it is a C runtime
// descriptor over the pipe's handle (_read and _write work on it).
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  // Gives up ownership; the caller closes the descriptor.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

enum class Stdio { inherit, null, pipe };

struct SpawnOptions {
  Stdio stdin_mode = Stdio::inherit;
  Stdio stdout_mode = Stdio::inherit;
  Stdio stderr_mode = Stdio::inherit;
  // CREATE_NO_WINDOW on Windows; there is no console window to avoid elsewhere.
  bool no_window = false;
  // Windows: the host's pipe ends are opened for overlapped I/O, for an event loop to drive
  // (the C runtime's _read cannot use them then). Nothing changes elsewhere.
  bool overlapped_pipes = false;
};

// A tool child that is only read: standard output piped, the other two streams null, no
// console window.
inline SpawnOptions output_only_options() {
  return SpawnOptions{Stdio::null, Stdio::pipe, Stdio::null, true, false};
}

// How a child ended: its exit code, or the signal that killed it. On Windows `code` holds the
// 32 bits of the exit code and `signal` is always 0.
struct ExitStatus {
  int code = 0;    // meaningful when signal == 0
  int signal = 0;  // the terminating signal, 0 when the child exited
  bool exited() const { return signal == 0; }
  bool success() const { return signal == 0 && code == 0; }
};

// A started child. Move-only. The pipe ends (those asked for as Stdio::pipe) belong to the
// Child until taken. A child that was neither waited for nor released when its Child is
// destroyed is reaped in the background, so it never lingers as a zombie.
class Child {
 public:
  Child() = default;
  Child(Child&& o) noexcept;
  Child& operator=(Child&& o) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  int pid() const { return pid_; }

  // The host's ends of the pipes; invalid for a stream that is not piped or was taken.
  UniqueFd& stdin_pipe() { return stdin_; }
  UniqueFd& stdout_pipe() { return stdout_; }
  UniqueFd& stderr_pipe() { return stderr_; }

  // Blocks until the child exits and reaps it.
  std::expected<ExitStatus, std::string> wait();
  // Reaps the child when it has exited; nothing while it runs.
  std::expected<std::optional<ExitStatus>, std::string> try_wait();
  // SIGKILL (TerminateProcess on Windows). Does not reap.
  std::expected<void, std::string> kill();
  // A pidfd that becomes readable when the child exits (Linux), for waiting on the child
  // from an event loop; reap it afterwards with try_wait(). Not supported on Windows.
  std::expected<UniqueFd, std::string> open_pidfd() const;
  // Gives up the child: the caller reaps the returned pid. The pipes stay with the Child.
  int release();

 private:
  friend std::expected<Child, std::string> spawn(const std::vector<std::string>&,
                                                  const SpawnOptions&);
  void reap_in_background();

  int pid_ = -1;
  bool reaped_ = false;
  UniqueFd stdin_, stdout_, stderr_;
#ifdef _WIN32
  void* process_ = nullptr;  // the process handle, held until the Child goes
#endif
};

// Reads what has arrived on the pipe end `fd`, at most buf.size() bytes, waiting for at
// least one: 0 at the end of the pipe, or the operating system's text of the failure.
std::expected<std::size_t, std::string> read_pipe(int fd, std::span<char> buf);

// This process's id.
std::uint32_t current_process_id();

// Starts argv[0] with the arguments argv[1..]. A program without "/" is looked up in PATH
// the way execvp does (but never run through a shell); an empty program or argument vector
// fails as not found. An argument holding a NUL byte cannot be passed and fails the start.
// On failure the error is the operating system's text (os_error in platform/files.h).
// POSIX: the child shares the host's memory until its exec (clone with CLONE_VM and
// CLONE_VFORK, as posix_spawn does), so a start copies nothing of a large host and holds up
// no thread but the caller, which waits for the exec; the child starts with no signal
// blocked, SIGPIPE and every handled signal at their defaults.
// Windows: a name without a directory is looked up in the PATH directories only (never the
// current directory), with ".exe" added when it has no extension; a batch file (.bat, .cmd)
// is refused, because cmd would read its arguments; the command line is windows_command_line
// of argv (platform/command_line.h).
std::expected<Child, std::string> spawn(const std::vector<std::string>& argv,
                                        const SpawnOptions& options);

// The job guard's POSIX form: while set, every child started by spawn() gets SIGKILL when
// the thread that started it ends (PR_SET_PDEATHSIG), so children die with the host. Start
// children from threads that live as long as the host. Off until the job guard sets it.
// On Windows the job object keeps the children instead and the flag changes nothing.
void set_children_die_with_host(bool on);
bool children_die_with_host();

// Starts argv fully detached from the host: its own session, no death signal, standard
// streams on the null device, not a child of the host (double fork). When `delay` is not
// zero the program is executed that long after the call returns: a program that cannot be
// found or is not executable is reported at once, a failure of the exec itself is then not;
// otherwise the result says whether it was executed. Windows: a detached process without a
// console, in a new process group, broken away from the job; a delay is not supported there.
std::expected<void, std::string> spawn_detached(const std::vector<std::string>& argv,
                                                std::chrono::milliseconds delay = {});

// The result of run_captured: both outputs as raw bytes, and how the child ended.
struct Captured {
  ExitStatus status;
  std::string out;
  std::string err;
};

struct RunError {
  enum class Stage { spawn, write_stdin, wait };
  Stage stage;
  std::string text;  // the operating system's text
};

// Runs argv to completion: standard input from `stdin_body` through a pipe (the null device
// when there is none), standard output and standard error each to a pipe. The body is
// written while both outputs are read, so a child that writes a lot before reading its input
// never stalls against full pipes. When the body cannot be written in full the run stops
// with a write_stdin error and the child is left running (it is reaped in the background).
std::expected<Captured, RunError> run_captured(const std::vector<std::string>& argv,
                                               std::optional<std::string_view> stdin_body,
                                               bool no_window = false);

}  // namespace qmh::platform
