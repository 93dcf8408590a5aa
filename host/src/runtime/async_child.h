// A child process for tasks: started with its standard output piped to the host, read line
// by line, killed, and its exit awaited, all without holding a worker thread. The start
// itself runs on the spawner of the executor's context (runtime/spawner.h).
//
// One task at a time drives an AsyncChild. A child that was not waited for when its
// AsyncChild is destroyed is reaped in the background (see platform::Child); it is not
// killed.
#pragma once

#include <asio.hpp>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.h"
#include "runtime/line_buffer.h"

namespace qmh::runtime {

// The longest line read_line() gives: one frame's worth, 1 MiB.
inline constexpr std::size_t kMaxChildLine = 1'048'576;

// How wait() learns that the child has exited: a pidfd (Linux) or the process handle
// (Windows) watched by the event loop, falling back to polling when the kernel has no pidfd;
// or polling only (for tests).
enum class ExitWatch { pidfd, poll };

#ifdef _WIN32
using ChildOutput = asio::windows::stream_handle;
using ChildExitHandle = asio::windows::object_handle;
#else
using ChildOutput = asio::posix::stream_descriptor;
using ChildExitHandle = asio::posix::stream_descriptor;
#endif

// The text of an error of the child's pipe or process: the operating system's text for a
// system error.
std::string child_error_text(const std::error_code& ec);

class AsyncChild {
 public:
  // Awaitable: starts argv (as platform::spawn does: no shell, PATH lookup) with standard
  // input and standard error on the null device, standard output piped, no console window,
  // from the spawner of `ex`'s context; the child's I/O runs on `ex`. Fails with the
  // operating system's text.
  static asio::awaitable<std::expected<AsyncChild, std::string>> start(
      asio::any_io_executor ex, std::vector<std::string> argv, ExitWatch watch = ExitWatch::pidfd);

  AsyncChild(AsyncChild&&) noexcept = default;
  AsyncChild& operator=(AsyncChild&&) noexcept = default;

  int pid() const { return child_.pid(); }

  // Awaitable: the next line of standard output, without its "\n" and a "\r" right before
  // it; the bytes after the last "\n" are a last line when there are any. Nothing at the
  // end of the output. An error text when reading fails or a line is longer than
  // kMaxChildLine ("line too long"); every later call then fails alike. Bytes come as they
  // are: whether they are UTF-8 is for the caller to check.
  asio::awaitable<std::expected<std::optional<std::string>, std::string>> read_line();

  // Closes the host's end of the output pipe; read_line() then reports the end.
  void close_stdout();

  // SIGKILL. A child that has already exited (or was reaped) counts as killed.
  std::expected<void, std::string> kill();

  // Awaitable: waits for the child to exit and reaps it; later calls give the same status.
  asio::awaitable<std::expected<platform::ExitStatus, std::string>> wait();

 private:
  AsyncChild(platform::Child child, ChildOutput out, std::optional<ChildExitHandle> exit_handle)
      : child_(std::move(child)), out_(std::move(out)), exit_handle_(std::move(exit_handle)) {}

  // How the child is started, and how the started child is taken onto `ex`: its output pipe
  // and its exit handle (one side per system).
  static platform::SpawnOptions spawn_options();
  static std::expected<AsyncChild, std::string> adopt(const asio::any_io_executor& ex,
                                                      platform::Child child, ExitWatch watch);

  // Until the child has exited, on the event loop; once it has, the reaping never waits.
  asio::awaitable<void> await_exit_handle();

  platform::Child child_;
  ChildOutput out_;
  std::optional<ChildExitHandle> exit_handle_;  // none: poll for the exit
  LineBuffer lines_{kMaxChildLine};
  std::vector<char> chunk_;  // what one read takes in
  bool at_end_ = false;
  std::optional<std::string> read_error_;
  std::optional<platform::ExitStatus> status_;
};

}  // namespace qmh::runtime
