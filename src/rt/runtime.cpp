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
    unsigned n = std::max(4u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < n; ++i) {
      std::thread([this] {
        t_runtime_thread = true;
        pthread_setname_np(pthread_self(), "rt-worker");
        io_.run();
      }).detach();
    }
  }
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
  void post(std::move_only_function<void()> job) {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
    // Each job claims one idle thread; with none left a new thread starts,
    // so a long job (the streaming loop) never holds up another.
    if (idle_ == 0) {
      std::thread([this] { work(); }).detach();
    } else {
      --idle_;
      cv_.notify_one();
    }
  }

 private:
  void work() {
    pthread_setname_np(pthread_self(), "rt-blocking");
    std::unique_lock lock(mutex_);
    for (;;) {
      if (jobs_.empty()) {
        ++idle_;
        if (!cv_.wait_for(lock, std::chrono::seconds(10), [&] { return !jobs_.empty(); })) {
          --idle_;
          return;
        }
      }
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      job = nullptr;
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::move_only_function<void()>> jobs_;
  unsigned idle_ = 0;
};

BlockingPool& blocking_pool() {
  static BlockingPool* instance = new BlockingPool;
  return *instance;
}

}  // namespace

boost::asio::io_context& io_context() { return runtime().io_; }
Executor executor() { return runtime().io_.get_executor(); }
bool on_runtime_thread() { return t_runtime_thread; }
void post_blocking(std::move_only_function<void()> job) { blocking_pool().post(std::move(job)); }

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
