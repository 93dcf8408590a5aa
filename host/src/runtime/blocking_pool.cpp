#include "runtime/blocking_pool.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "platform/files.h"

namespace qmh::runtime {

std::expected<std::unique_ptr<BlockingPool>, std::string> BlockingPool::start(
    BlockingLimits limits) {
  limits.kept = std::max(limits.kept, 1u);
  limits.most = std::max(limits.most, limits.kept);
  std::unique_ptr<BlockingPool> pool(new BlockingPool(limits));
  std::unique_lock lock(pool->mutex_);
  for (unsigned i = 0; i < limits.kept; ++i) {
    if (auto added = pool->add_thread(); !added) {
      lock.unlock();
      pool->stop();
      return std::unexpected(platform::os_error(added.error().value()).text);
    }
  }
  lock.unlock();
  return pool;
}

std::expected<void, std::error_code> BlockingPool::add_thread() {
  auto self = threads_.emplace(threads_.end());
  try {
    // The new thread waits for mutex_, which the caller holds, before it looks at anything.
    *self = std::thread([this, self] { run(self); });
  } catch (const std::system_error& e) {
    threads_.erase(self);
    return std::unexpected(e.code());
  }
  ++idle_;  // counted from here, before it runs, so that no second thread is added for a job
  return {};
}

void BlockingPool::post(Job job) {
  std::unique_lock lock(mutex_);
  jobs_.push_back(std::move(job));
  // Once stopped the job is kept, never run, and destroyed with the pool: not here, where it
  // may hold the very task that is handing it over.
  if (stopping_) return;
  // An idle thread counts until it has taken a job, so one already called for is not called
  // for twice.
  if (jobs_.size() > idle_ && threads_.size() < limits_.most) (void)add_thread();
  lock.unlock();
  work_.notify_one();
}

void BlockingPool::run(Threads::iterator self) {
  std::unique_lock lock(mutex_);
  for (;;) {  // counted in idle_ here
    const bool woken = work_.wait_for(lock, limits_.keep_alive,
                                      [this] { return stopping_ || !jobs_.empty(); });
    if (stopping_) {
      --idle_;
      return;  // stop() joins this thread
    }
    if (!woken) {
      if (threads_.size() > limits_.kept) break;
      continue;
    }
    --idle_;
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    job = nullptr;  // what it holds goes before the lock is taken again
    lock.lock();
    ++idle_;
  }
  --idle_;
  // This thread ends: the one that ended before it is joined here, this one by the next to
  // end or by stop().
  std::thread previous = std::exchange(last_ended_, std::move(*self));
  threads_.erase(self);
  lock.unlock();
  if (previous.joinable()) previous.join();
}

void BlockingPool::stop() {
  std::deque<Job> dropped;
  Threads threads;
  std::thread last;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    dropped.swap(jobs_);
    threads.splice(threads.end(), threads_);
    last = std::move(last_ended_);
  }
  work_.notify_all();
  dropped.clear();
  for (auto& t : threads) t.join();
  if (last.joinable()) last.join();
}

BlockingPool::Counts BlockingPool::counts() const {
  std::lock_guard lock(mutex_);
  return Counts{static_cast<unsigned>(threads_.size()), idle_, jobs_.size()};
}

}  // namespace qmh::runtime
