#include "rt/runtime.hpp"

#include <boost/asio/executor_work_guard.hpp>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "log/logger.hpp"

namespace rt {
namespace {

thread_local bool t_runtime_thread = false;

class Runtime {
 public:
  Runtime() : work_(boost::asio::make_work_guard(io_)) {
    for (unsigned i = 0; i < threads; ++i) {
      std::thread([this] {
        t_runtime_thread = true;
        pthread_setname_np(pthread_self(), "rt-worker");
        io_.run();
      }).detach();
    }
  }
  const unsigned threads = std::max(4u, std::thread::hardware_concurrency());
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
};

Runtime& runtime() {
  // Never destroyed: detached threads may still run while the process exits.
  static Runtime* instance = new Runtime;
  return *instance;
}

class BlockingPool {
 public:
  void post(std::move_only_function<void()> job, std::move_only_function<void()> then) {
    std::lock_guard lock(mutex_);
    jobs_.push_back({std::move(job), std::move(then)});
    // Every free thread takes one queued job before it sleeps, so a new thread
    // is needed only for the jobs that no free thread will take.
    if (jobs_.size() > free_ && threads_ < kBlockingPoolCeiling) {
      ++threads_;
      ++free_;
      std::thread([this] { work(); }).detach();
    } else {
      cv_.notify_one();
    }
  }

 private:
  struct Job {
    std::move_only_function<void()> run;
    std::move_only_function<void()> then;
  };

  void work() {
    pthread_setname_np(pthread_self(), "rt-blocking");
    std::unique_lock lock(mutex_);
    for (;;) {
      if (!cv_.wait_for(lock, std::chrono::seconds(10), [&] { return !jobs_.empty(); })) {
        --free_;
        --threads_;
        return;
      }
      Job job = std::move(jobs_.front());
      jobs_.pop_front();
      --free_;
      lock.unlock();
      job.run();
      job.run = nullptr;
      lock.lock();
      ++free_;
      if (job.then) {
        // Counted free first: the task this resumes may post its next job
        // before this thread is back at the queue, and that job is then ours.
        lock.unlock();
        job.then();
        job.then = nullptr;
        lock.lock();
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Job> jobs_;
  // Threads alive, and those of them not running a job.
  unsigned threads_ = 0;
  unsigned free_ = 0;
};

BlockingPool& blocking_pool() {
  static BlockingPool* instance = new BlockingPool;
  return *instance;
}

}  // namespace

boost::asio::io_context& io_context() { return runtime().io_; }
Executor executor() { return runtime().io_.get_executor(); }
bool on_runtime_thread() { return t_runtime_thread; }
unsigned runtime_thread_count() { return runtime().threads; }
void post_blocking(std::move_only_function<void()> job) { blocking_pool().post(std::move(job), nullptr); }
void post_blocking(std::move_only_function<void()> job, std::move_only_function<void()> then) {
  blocking_pool().post(std::move(job), std::move(then));
}

void log_task_failure(std::string_view name, std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    TLOG_ERROR("tuvra_sharer::rt", "task {} failed: {}", name, e.what());
  } catch (...) {
    TLOG_ERROR("tuvra_sharer::rt", "task {} failed with a non-standard exception", name);
  }
}

}  // namespace rt
