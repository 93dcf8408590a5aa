/*
 * Wraps a spawned child for coroutines. start spawns the child through the executor's spawner and
 * adopts it. read_line reads chunks of standard output into a LineBuffer and hands back whole
 * lines, with an empty optional at the end. wait awaits the exit handle once if there is one, then
 * polls with a growing pause. A read error is kept, and every later read_line returns it.
 */
#include "runtime/async_child.h"

#include <algorithm>
#include <chrono>
#include <system_error>

#include "platform/files.h"
#include "runtime/runtime.h"
#include "runtime/spawner.h"

namespace qmh::runtime {

namespace {

// The 64 KiB chunk buffer is allocated on the first read that needs it.
constexpr std::size_t kReadChunk = 65536;

}  // namespace

std::string child_error_text(const std::error_code& ec) {
  // Errors from the system category go through os_error, so their text reads like the other
  // platform errors.
  if (ec.category() == std::system_category()) return platform::os_error(ec.value()).text;
  return ec.message();
}

asio::awaitable<std::expected<AsyncChild, std::string>> AsyncChild::start(
    asio::any_io_executor ex, std::vector<std::string> argv, ExitWatch watch) {
  std::expected<platform::Child, std::string> child =
      co_await spawner_of(ex).spawn(std::move(argv), spawn_options());
  if (!child) co_return std::unexpected(std::move(child.error()));
  co_return adopt(ex, std::move(*child), watch);
}

asio::awaitable<std::expected<std::optional<std::string>, std::string>> AsyncChild::read_line() {
  if (read_error_) co_return std::unexpected(*read_error_);
  for (;;) {
    auto next = lines_.next(at_end_);
    // A failed next means a line went over the buffer's limit. It is kept as a read error, so
    // later calls fail the same way.
    if (!next) {
      read_error_ = "line too long";
      co_return std::unexpected(*read_error_);
    }
    // Returns a complete line; at the end with nothing left, it returns an empty optional that
    // marks the end of output.
    if (*next || at_end_) co_return std::move(*next);
    if (chunk_.empty()) chunk_.resize(kReadChunk);
    std::error_code ec;
    std::size_t n = co_await out_.async_read_some(asio::buffer(chunk_),
                                                  asio::redirect_error(asio::use_awaitable, ec));
    // Bytes received in the same read as an error are still appended before the error is handled.
    lines_.append(std::string_view(chunk_.data(), n));
    // Windows reports the end of a pipe as a broken pipe.
    if (ec == asio::error::eof || ec == asio::error::broken_pipe) {
      at_end_ = true;
    } else if (ec) {
      read_error_ = child_error_text(ec);
      co_return std::unexpected(*read_error_);
    }
  }
}

void AsyncChild::close_stdout() {
  std::error_code ec;
  out_.close(ec);
  at_end_ = true;
  // A fresh buffer drops any partial line, so later read_line calls report the end at once.
  lines_ = LineBuffer(kMaxChildLine);
}

std::expected<void, std::string> AsyncChild::kill() {
  // After the exit has been collected, kill does nothing and reports success.
  if (status_) return {};
  return child_.kill();
}

asio::awaitable<std::expected<platform::ExitStatus, std::string>> AsyncChild::wait() {
  if (status_) co_return *status_;
  if (exit_handle_) {
    co_await await_exit_handle();
    exit_handle_.reset();
  }
  using namespace std::chrono_literals;
  // The pause doubles from 1 ms up to a cap of 50 ms: 1, 2, 4, 8, 16, 32, then 50 ms each time.
  for (std::chrono::milliseconds pause = 1ms;; pause = std::min(pause * 2, 50ms)) {
    auto reaped = child_.try_wait();
    if (!reaped) co_return std::unexpected(reaped.error());
    if (*reaped) {
      status_ = **reaped;
      co_return *status_;
    }
    co_await sleep_for(pause);
  }
}

}  // namespace qmh::runtime
