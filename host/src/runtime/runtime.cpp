#include "runtime/runtime.h"

#include <system_error>

#include "debug_quote.h"
#include "platform/files.h"
#include "text.h"

namespace qmh::runtime {

std::string task_failure_text(std::uint64_t id, std::exception_ptr e) {
  std::string out = "task " + std::to_string(id) + " panicked";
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
  if (auto started = rt->start(options); !started) return std::unexpected(started.error());
  return rt;
}

std::expected<void, std::string> Runtime::start(RuntimeOptions options) {
  unsigned workers = options.worker_threads;
  if (workers == 0) workers = kDefaultWorkerThreads;
  unsigned blocking = options.blocking_threads;
  if (blocking == 0) blocking = kDefaultBlockingThreads;

  keep_running_.emplace(io_.get_executor());
  try {
    workers_.reserve(workers);
    for (unsigned i = 0; i < workers; ++i) workers_.emplace_back([this] { io_.run(); });
    blocking_.reserve(blocking);
    for (unsigned i = 0; i < blocking; ++i) blocking_.emplace_back([this] { pool_.attach(); });
  } catch (const std::system_error& e) {
    shutdown();
    return std::unexpected(platform::os_error(e.code().value()).text);
  }
  return {};
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  keep_running_.reset();
  io_.stop();
  for (auto& t : workers_) t.join();
  workers_.clear();
  pool_.stop();
  for (auto& t : blocking_) t.join();
  blocking_.clear();
}

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  std::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace qmh::runtime
