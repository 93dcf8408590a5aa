#include "runtime/spawner.h"

namespace qmh::runtime {

asio::execution_context::id Spawner::id;

Spawner::Spawner(asio::execution_context& context)
    : asio::execution_context::service(context), thread_([this] { run_jobs(); }) {}

Spawner::~Spawner() {
  stop();
  jobs_.clear();  // what was posted after the stop
}

asio::awaitable<std::expected<platform::Child, std::string>> Spawner::spawn(
    std::vector<std::string> argv, platform::SpawnOptions options) {
  auto start = [argv = std::move(argv), options] { return platform::spawn(argv, options); };
  co_return co_await run(std::move(start));
}

void Spawner::post(Job job) {
  {
    std::lock_guard lock(mutex_);
    // Once stopped the job is kept, never run, and destroyed with the spawner: not here,
    // where it may hold the very task that is handing it over.
    jobs_.push_back(std::move(job));
    if (stopping_) return;
  }
  work_.notify_one();
}

void Spawner::run_jobs() {
  std::unique_lock lock(mutex_);
  for (;;) {
    work_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
    if (stopping_) return;
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    job = nullptr;
    lock.lock();
  }
}

void Spawner::stop() {
  std::deque<Job> dropped;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    dropped.swap(jobs_);
  }
  work_.notify_all();
  if (thread_.joinable()) thread_.join();
  dropped.clear();
}

}  // namespace qmh::runtime
