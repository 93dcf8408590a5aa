#include "runtime/async_child.h"

#include "platform/win32.h"

namespace qmh::runtime {
namespace {

std::error_code last_error() {
  return std::error_code(static_cast<int>(::GetLastError()), std::system_category());
}

// A duplicate of `h` for the event loop, which owns it from then on.
std::expected<HANDLE, std::error_code> duplicate(HANDLE h) {
  HANDLE dup = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), h, ::GetCurrentProcess(), &dup, 0, FALSE,
                         DUPLICATE_SAME_ACCESS))
    return std::unexpected(last_error());
  return dup;
}

}  // namespace

platform::SpawnOptions AsyncChild::spawn_options() {
  platform::SpawnOptions options = platform::output_only_options();
  // The pipe's host end is overlapped: the event loop reads it through its completion port.
  options.overlapped_pipes = true;
  return options;
}

std::expected<AsyncChild, std::string> AsyncChild::adopt(const asio::any_io_executor& ex,
                                                         platform::Child child, ExitWatch watch) {
  auto pipe = duplicate(platform::handle_of_descriptor(child.stdout_pipe().get()));
  if (!pipe) {
    (void)child.kill();
    return std::unexpected(child_error_text(pipe.error()));
  }
  child.stdout_pipe().reset();
  std::error_code ec;
  ChildOutput out(ex);
  out.assign(*pipe, ec);
  if (ec) {
    ::CloseHandle(*pipe);
    (void)child.kill();
    return std::unexpected(child_error_text(ec));
  }

  // The process handle is signalled when the child exits. The pid cannot be reused while
  // the Child holds its handle, so opening it by pid finds this very process.
  std::optional<ChildExitHandle> exit_handle;
  if (watch == ExitWatch::pidfd) {
    HANDLE process =
        ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(child.pid()));
    if (process != nullptr) {
      exit_handle.emplace(ex);
      exit_handle->assign(process, ec);
      if (ec) {
        ::CloseHandle(process);
        exit_handle.reset();
      }
    }
  }
  return AsyncChild(std::move(child), std::move(out), std::move(exit_handle));
}

asio::awaitable<void> AsyncChild::await_exit_handle() {
  std::error_code ec;
  co_await exit_handle_->async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace qmh::runtime
