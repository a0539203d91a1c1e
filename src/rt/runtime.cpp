/*
 * Starts one process-wide io_context the first time any accessor here is called, run by detached
 * worker threads that set a thread-local flag read by on_runtime_thread. The work guard keeps
 * run() from returning while nothing is queued. log_task_failure rethrows the captured exception
 * only to read its message for the log line.
 */
#include "rt/runtime.hpp"

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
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
  // Declared before io_ and work_, so it is set before the constructor's loop reads it;
  // hardware_concurrency may return 0, which max lifts to 4, while 16 cores give 16 threads.
  const unsigned threads = std::max(4u, std::thread::hardware_concurrency());
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
};

Runtime& runtime() {
  // Never destroyed: detached threads may still run while the process exits.
  static Runtime* instance = new Runtime;
  return *instance;
}

}  // namespace

boost::asio::io_context& io_context() { return runtime().io_; }
Executor executor() { return runtime().io_.get_executor(); }
bool on_runtime_thread() { return t_runtime_thread; }
unsigned runtime_thread_count() { return runtime().threads; }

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
