/*
 * The POSIX side of AsyncChild moves the spawned child's output pipe onto the event loop and, when
 * pidfd watching is asked for, adds a pidfd as the exit handle. await_exit_handle() then waits for
 * that pidfd to become readable.
 */
#include "runtime/async_child.h"

namespace qmh::runtime {

platform::SpawnOptions AsyncChild::spawn_options() { return platform::output_only_options(); }

std::expected<AsyncChild, std::string> AsyncChild::adopt(const asio::any_io_executor& ex,
                                                         platform::Child child, ExitWatch watch) {
  std::error_code ec;
  ChildOutput out(ex);
  out.assign(child.stdout_pipe().get(), ec);
  if (ec) {
    (void)child.kill();
    return std::unexpected(child_error_text(ec));
  }
  // The pipe is released only after assign succeeds, so the stream descriptor alone owns it from
  // here on.
  child.stdout_pipe().release();

  std::optional<ChildExitHandle> pidfd;
  if (watch == ExitWatch::pidfd) {
    if (auto fd = child.open_pidfd()) {
      pidfd.emplace(ex);
      pidfd->assign(fd->get(), ec);
      if (ec) {
        // With no pidfd, or one that cannot be assigned, exit_handle_ stays empty and wait()
        // polls; the descriptor stays with `fd`.
        pidfd.reset();
      } else {
        fd->release();
      }
    }
  }
  return AsyncChild(std::move(child), std::move(out), std::move(pidfd));
}

asio::awaitable<void> AsyncChild::await_exit_handle() {
  // A pidfd is readable once the child has exited.
  std::error_code ec;
  // Any error is dropped here: this wait only signals the exit.
  co_await exit_handle_->async_wait(asio::posix::descriptor_base::wait_read,
                                    asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace qmh::runtime
