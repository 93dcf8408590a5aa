// The blocking pool: threads for calls that block (on child processes, files). It keeps
// `kept` threads from its start and adds one whenever work arrives while every thread is
// busy, up to `most`; work beyond that waits its turn. A thread that has had nothing to do
// for `keep_alive` ends while more than `kept` are left. So a call that hangs holds its own
// thread only, and the number of threads follows the load without outgrowing `most`.
//
// A thread may end once idle: a child process whose death signal must last as long as the
// host (platform::set_children_die_with_host) is started elsewhere (runtime/spawner.h). A
// child that a call runs and waits for is gone before its thread can end.
//
// stop() (also run by the destructor) waits for the jobs that are running and destroys,
// without running them, those that have not started; a job posted afterwards is never run
// and is destroyed with the pool. Every thread is joined by then.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

namespace qmh::runtime {

struct BlockingLimits {
  unsigned kept = 1;  // at least 1
  unsigned most = 1;  // at least `kept`
  std::chrono::steady_clock::duration keep_alive = std::chrono::seconds(10);
};

class BlockingPool {
 public:
  using Job = std::move_only_function<void()>;

  // What the pool holds at one moment.
  struct Counts {
    unsigned threads = 0;
    unsigned idle = 0;         // threads waiting for work
    std::size_t waiting = 0;   // jobs not yet taken by a thread
  };

  // Starts the kept threads. Fails with the operating system's text when one cannot be
  // started; nothing is left running then.
  static std::expected<std::unique_ptr<BlockingPool>, std::string> start(BlockingLimits limits);

  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;
  ~BlockingPool() { stop(); }

  // Runs `job` on a pool thread: an idle one, else a new one while there are fewer than
  // `most`, else the first to become free. A thread that cannot be started leaves the job to
  // the threads there are. Jobs must not throw.
  void post(Job job);

  // Idempotent. Must not be called from a pool thread.
  void stop();

  Counts counts() const;

 private:
  explicit BlockingPool(BlockingLimits limits) : limits_(limits) {}
  using Threads = std::list<std::thread>;

  // Adds a thread, or gives the system's refusal. Under mutex_.
  std::expected<void, std::error_code> add_thread();
  void run(Threads::iterator self);

  const BlockingLimits limits_;
  mutable std::mutex mutex_;
  std::condition_variable work_;
  std::deque<Job> jobs_;         // under mutex_
  Threads threads_;              // under mutex_: the live threads
  std::thread last_ended_;       // under mutex_: the thread that ended last, not yet joined
  unsigned idle_ = 0;            // under mutex_
  bool stopping_ = false;        // under mutex_
};

}  // namespace qmh::runtime
