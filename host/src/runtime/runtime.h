// The asynchronous runtime: one io_context run by a pool of worker threads (tasks, I/O,
// timers), a blocking pool for calls that block (on child processes or files; see
// runtime/blocking_pool.h) and the spawner thread that starts child processes (see
// runtime/spawner.h). Tasks are C++20 coroutines (asio::awaitable).
//
// Lifetime: build() starts the workers, the kept blocking threads and the spawner; shutdown()
// (also run by the destructor) stops the workers, then the blocking pool, then the spawner,
// and joins them all. Tasks still suspended then are never resumed; their frames are
// destroyed with the runtime. A blocking function that is running at shutdown is waited
// for; one that has not started yet never runs. The workers and the spawner live until
// shutdown, so a child process started from one of them with the death signal set (see
// platform::set_children_die_with_host) lives at most as long as the runtime; a blocking
// thread may end before, once idle.
//
// Exceptions stay inside a task: block_on() and run_blocking() turn one into an error text,
// a task started with spawn() just ends.
#pragma once

#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "runtime/blocking_pool.h"

namespace qmh::runtime {

struct RuntimeOptions {
  unsigned worker_threads = 0;        // 0: kDefaultWorkerThreads
  unsigned blocking_threads = 0;      // threads kept; 0: kDefaultBlockingThreads
  unsigned max_blocking_threads = 0;  // 0: kMaxBlockingThreads (at least blocking_threads)
  std::chrono::steady_clock::duration blocking_keep_alive{};  // 0: kBlockingKeepAlive
};

// The workers run I/O, the QUIC and TLS work and short file operations; what blocks goes to
// the blocking pool. Two keep one free to take up I/O while the other is busy. More only add
// wake-ups: a worker that takes an event wakes an idle one to watch the sockets, and a result
// from the blocking pool wakes any idle worker rather than the one that handed the work over;
// with one worker per core, a ping through the host took twice as long on an 8-core machine.
inline constexpr unsigned kDefaultWorkerThreads = 2;

// The blocking threads kept: enough for the handlers that one host runs at a time.
inline constexpr unsigned kDefaultBlockingThreads = 16;

// The most blocking threads at once. A call that hangs (a tool that never answers) holds a
// thread of its own, so the pool grows past the kept threads while all of them are busy,
// and the others still find one; past this many, a call waits its turn.
inline constexpr unsigned kMaxBlockingThreads = 512;

// How long a blocking thread beyond the kept ones stays without work before it ends.
inline constexpr std::chrono::seconds kBlockingKeepAlive{10};

// "task {id} panicked with message {what}" for an exception derived from std::exception,
// its what() in debug_quote form (quoted, quotes, backslashes and controls escaped);
// "task {id} panicked" for any other.
std::string task_failure_text(std::uint64_t id, std::exception_ptr e);

class Runtime {
 public:
  // Starts the worker threads, the blocking pool and the spawner. Fails with the operating system's
  // text when a thread cannot be started; nothing is left running then.
  static std::expected<std::unique_ptr<Runtime>, std::string> build(RuntimeOptions options = {});

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime();

  // The executor of the worker threads: where tasks, sockets and timers run.
  asio::any_io_executor executor() { return io_.get_executor(); }
  asio::io_context& io() { return io_; }

  // Starts `task` on the workers and forgets it; it runs until it returns, throws, or the
  // runtime shuts down.
  void spawn(asio::awaitable<void> task) {
    asio::co_spawn(io_, std::move(task), [](std::exception_ptr) {});
  }

  // Runs `task` on the workers and blocks the calling thread, which must not be one of the
  // runtime's own, until the task is done. Its result, or the failure text of an exception
  // it threw (task_failure_text), or "runtime shut down" when the runtime stopped first.
  template <class T>
  std::expected<T, std::string> block_on(asio::awaitable<T> task);

  // Awaitable: runs `fn()` on the blocking pool and resumes the awaiting task, on its own
  // executor, with the result. A child process that `fn` starts and leaves running gets its
  // death signal when that pool thread ends; one meant to run on is started from the
  // spawner (AsyncChild::start). An exception thrown by `fn` becomes the error, as
  // task_failure_text writes it with this call's task id.
  template <class F, class R = std::invoke_result_t<F&>>
  asio::awaitable<std::expected<R, std::string>> run_blocking(F fn);

  // Stops and joins every thread. Idempotent. Must not be called from a runtime thread.
  void shutdown();

 private:
  Runtime() = default;
  std::expected<void, std::string> start(RuntimeOptions options);
  std::uint64_t next_task_id() { return next_task_id_.fetch_add(1, std::memory_order_relaxed); }

  template <class R, class F>
  static std::expected<R, std::string> invoke_catching(std::uint64_t id, F& fn);

  asio::io_context io_;  // owns the spawner, a service of it
  std::unique_ptr<BlockingPool> pool_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> keep_running_;
  std::vector<std::thread> workers_;
  std::atomic<std::uint64_t> next_task_id_{1};
};

// Awaitable: completes once `d` has passed (or at once for a duration of zero or less).
asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d);

// ---------------------------------------------------------------------------------------

template <class R, class F>
std::expected<R, std::string> Runtime::invoke_catching(std::uint64_t id, F& fn) {
  try {
    if constexpr (std::is_void_v<R>) {
      std::invoke(fn);
      return {};
    } else {
      return std::invoke(fn);
    }
  } catch (...) {
    return std::unexpected(task_failure_text(id, std::current_exception()));
  }
}

template <class T>
std::expected<T, std::string> Runtime::block_on(asio::awaitable<T> task) {
  using Result = std::expected<T, std::string>;
  if (io_.stopped()) return std::unexpected(std::string("runtime shut down"));
  std::uint64_t id = next_task_id();
  auto done = std::make_shared<std::promise<Result>>();
  std::future<Result> result = done->get_future();
  if constexpr (std::is_void_v<T>) {
    asio::co_spawn(io_, std::move(task), [done, id](std::exception_ptr e) {
      done->set_value(e ? Result(std::unexpected(task_failure_text(id, e))) : Result());
    });
  } else {
    asio::co_spawn(io_, std::move(task), [done, id](std::exception_ptr e, T value) {
      done->set_value(e ? Result(std::unexpected(task_failure_text(id, e)))
                        : Result(std::move(value)));
    });
  }
  done.reset();  // the completion handler holds the only reference now
  try {
    return result.get();
  } catch (const std::future_error&) {  // the handler was destroyed without being called
    return std::unexpected(std::string("runtime shut down"));
  }
}

template <class F, class R>
asio::awaitable<std::expected<R, std::string>> Runtime::run_blocking(F fn) {
  static_assert(!std::is_reference_v<R>, "run_blocking returns values");
  using Result = std::expected<R, std::string>;
  std::uint64_t id = next_task_id();
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(Result)>(
      [this, id](auto handler, F fn) {
        pool_->post([id, fn = std::move(fn), handler = std::move(handler)]() mutable {
          Result result = invoke_catching<R>(id, fn);
          auto ex = asio::get_associated_executor(handler);
          asio::post(ex, [handler = std::move(handler), result = std::move(result)]() mutable {
            std::move(handler)(std::move(result));
          });
        });
      },
      asio::use_awaitable, std::move(fn));
}

}  // namespace qmh::runtime
