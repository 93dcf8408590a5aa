// The spawner: one thread, kept as long as its execution context, that starts child
// processes for the tasks of that context. A start (a clone and the wait for its exec, or
// CreateProcess) then never holds a worker thread, and on POSIX each child's death signal
// (platform::set_children_die_with_host), which follows the thread that started it, follows
// a thread that lives as long as the runtime, whatever thread the task was on. Asio's resolver
// runs its name lookups on a private thread in the same way.
//
// A service of the execution context (asio::use_service): created with its thread on first
// use, or by the runtime at its start. Starts run one at a time, in the order asked.
// stop() (also run when the context shuts down) waits for the start in progress and destroys
// the ones not begun, with the tasks awaiting them.
#pragma once

#include <asio.hpp>

#include <condition_variable>
#include <deque>
#include <expected>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/process.h"

namespace qmh::runtime {

class Spawner : public asio::execution_context::service {
 public:
  using Job = std::move_only_function<void()>;
  static asio::execution_context::id id;

  // Starts the thread; throws std::system_error when it cannot be started.
  explicit Spawner(asio::execution_context& context);
  ~Spawner() override;

  // Awaitable: platform::spawn(argv, options) on the spawner thread, resuming the awaiting
  // task on its own executor with the result.
  asio::awaitable<std::expected<platform::Child, std::string>> spawn(
      std::vector<std::string> argv, platform::SpawnOptions options);

  // Awaitable: `fn()` on the spawner thread; `fn` must not throw. What spawn() is made of.
  template <class F, class R = std::invoke_result_t<F&>>
  asio::awaitable<R> run(F fn);

  // Idempotent. Must not be called from the spawner thread.
  void stop();

 private:
  void shutdown() override { stop(); }
  void post(Job job);
  void run_jobs();

  std::mutex mutex_;
  std::condition_variable work_;
  std::deque<Job> jobs_;   // under mutex_
  bool stopping_ = false;  // under mutex_
  std::thread thread_;
};

template <class F, class R>
asio::awaitable<R> Spawner::run(F fn) {
  static_assert(!std::is_void_v<R> && !std::is_reference_v<R>, "Spawner::run gives a value");
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(R)>(
      [this](auto handler, F fn) {
        // Tracked, so that a context run without other work waits for the result.
        auto ex = asio::prefer(asio::get_associated_executor(handler),
                               asio::execution::outstanding_work.tracked);
        post([fn = std::move(fn), handler = std::move(handler), ex]() mutable {
          R result = fn();
          asio::post(ex, [handler = std::move(handler), result = std::move(result)]() mutable {
            std::move(handler)(std::move(result));
          });
        });
      },
      asio::use_awaitable, std::move(fn));
}

// The spawner of the context that `ex` belongs to.
inline Spawner& spawner_of(const asio::any_io_executor& ex) {
  return asio::use_service<Spawner>(asio::query(ex, asio::execution::context));
}

}  // namespace qmh::runtime
