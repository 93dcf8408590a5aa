/*
 * Builds and tears down the runtime. start() fills in defaults for unset options, starts the
 * blocking pool, holds a work guard on the io_context, creates the spawner and launches workers
 * that each run io_.run(). shutdown() undoes this in order, and is also run when start() fails.
 */
#include "runtime/runtime.h"

#include <algorithm>
#include <system_error>

#include "debug_quote.h"
#include "platform/files.h"
#include "runtime/spawner.h"
#include "text.h"

namespace qmh::runtime {

std::string task_failure_text(std::uint64_t id, std::exception_ptr e) {
  std::string out = "task " + std::to_string(id) + " panicked";
  // Rethrown only to learn the type: anything not derived from std::exception keeps the bare text.
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    out += " with message ";
    out += debug_quote(text::from_utf8_lossy(ex.what()));
  } catch (...) {
  }
  return out;
}

std::expected<std::unique_ptr<Runtime>, std::string> Runtime::build(RuntimeOptions options) {
  std::unique_ptr<Runtime> rt(new Runtime());
  // On failure, rt's destructor runs shutdown() again, which is harmless.
  if (auto started = rt->start(options); !started) return std::unexpected(started.error());
  return rt;
}

std::expected<void, std::string> Runtime::start(RuntimeOptions options) {
  unsigned workers = options.worker_threads;
  if (workers == 0) workers = kDefaultWorkerThreads;
  BlockingLimits limits;
  limits.kept = options.blocking_threads != 0 ? options.blocking_threads : kDefaultBlockingThreads;
  // For example, 600 kept with no maximum set gives 600, so the maximum never falls below the kept
  // count.
  limits.most = options.max_blocking_threads != 0 ? options.max_blocking_threads
                                                  : std::max(kMaxBlockingThreads, limits.kept);
  limits.keep_alive = options.blocking_keep_alive > std::chrono::steady_clock::duration::zero()
                          ? options.blocking_keep_alive
                          : kBlockingKeepAlive;
  auto pool = BlockingPool::start(limits);
  if (!pool) return std::unexpected(pool.error());
  pool_ = std::move(*pool);

  // Without this guard, workers with no pending work would return from run() at once.
  keep_running_.emplace(io_.get_executor());
  try {
    (void)asio::use_service<Spawner>(io_);
    workers_.reserve(workers);
    for (unsigned i = 0; i < workers; ++i) workers_.emplace_back([this] { io_.run(); });
  } catch (const std::system_error& e) {
    shutdown();
    return std::unexpected(platform::os_error(e.code().value()).text);
  }
  return {};
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  // Workers are joined before the pool and spawner stop, so no task posts to them mid-stop.
  keep_running_.reset();
  io_.stop();
  for (auto& t : workers_) t.join();
  workers_.clear();
  if (pool_) pool_->stop();
  if (asio::has_service<Spawner>(io_)) asio::use_service<Spawner>(io_).stop();
}

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  std::error_code ec;
  // Errors such as cancellation end the wait instead of throwing.
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace qmh::runtime
