#include "rt/blocking_pool.hpp"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "log/logger.hpp"

namespace rt {

struct BlockingPool::Core : std::enable_shared_from_this<Core> {
  struct Job {
    std::move_only_function<void()> run;
    std::move_only_function<void()> then;
    std::uint64_t order = 0;
  };

  Core(BlockingPoolLimits l, ThreadStarter s) : limits(l), start(std::move(s)) {}

  void post(BlockingKind kind, std::move_only_function<void()> run, std::move_only_function<void()> then) {
    std::unique_lock lock(mutex);
    auto& queue = kind == BlockingKind::MayHang ? may_hang : ordinary;
    queue.push_back({std::move(run), std::move(then), next_order++});
    // Every idle thread takes one job it may run before it sleeps, so a new
    // thread is needed only for the runnable jobs no idle thread will take.
    if (runnable() <= idle || threads >= limits.ceiling) {
      cv.notify_one();
      return;
    }
    ++threads;
    ++idle;
    std::string failure;
    try {
      start([core = shared_from_this()] { core->work(); });
      return;
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "unknown failure";
    }
    --threads;
    --idle;
    if (threads > 0) {
      unsigned others = threads;
      lock.unlock();
      TLOG_ERROR("tuvra_sharer::rt",
                 "blocking pool: no new thread ({}); the job waits for one of the {} there are", failure,
                 others);
      return;
    }
    Job lost = std::move(queue.back());
    queue.pop_back();
    lock.unlock();
    TLOG_ERROR("tuvra_sharer::rt", "blocking pool: no thread to run a job ({}); it is not run", failure);
    lost.run = nullptr;
    if (lost.then) lost.then();
  }

  // How many more jobs that may hang can run now.
  std::size_t may_hang_room() const {
    unsigned share = limits.ceiling - std::min(limits.kept_for_ordinary, limits.ceiling);
    return may_hang_running < share ? share - may_hang_running : 0;
  }

  // Jobs that an idle thread could take now.
  std::size_t runnable() const { return ordinary.size() + std::min(may_hang.size(), may_hang_room()); }

  // The oldest job this thread may take, and whether it may hang.
  std::optional<std::pair<Job, bool>> take() {
    bool hang_allowed = !may_hang.empty() && may_hang_room() > 0;
    if (ordinary.empty() && !hang_allowed) return std::nullopt;
    bool hang = hang_allowed && (ordinary.empty() || may_hang.front().order < ordinary.front().order);
    auto& queue = hang ? may_hang : ordinary;
    Job job = std::move(queue.front());
    queue.pop_front();
    return std::pair{std::move(job), hang};
  }

  void work() {
    pthread_setname_np(pthread_self(), "rt-blocking");
    std::unique_lock lock(mutex);
    for (;;) {
      if (!cv.wait_for(lock, limits.idle, [&] { return runnable() > 0 || closing; }) || runnable() == 0) {
        --idle;
        --threads;
        return;
      }
      auto [job, hang] = *take();
      --idle;
      if (hang) ++may_hang_running;
      lock.unlock();
      job.run();
      job.run = nullptr;
      lock.lock();
      if (hang) --may_hang_running;
      ++idle;
      if (job.then) {
        // Counted idle first: the task this resumes may post its next job
        // before this thread is back at the queue, and that job is then ours.
        lock.unlock();
        job.then();
        job.then = nullptr;
        lock.lock();
      }
    }
  }

  const BlockingPoolLimits limits;
  const ThreadStarter start;
  mutable std::mutex mutex;
  std::condition_variable cv;
  std::deque<Job> ordinary;
  std::deque<Job> may_hang;
  std::uint64_t next_order = 0;
  // Threads alive, those of them waiting for a job, and the jobs that may
  // hang now running.
  unsigned threads = 0;
  unsigned idle = 0;
  unsigned may_hang_running = 0;
  bool closing = false;
};

void BlockingPool::start_detached(std::move_only_function<void()> body) {
  std::thread(std::move(body)).detach();
}

BlockingPool::BlockingPool(BlockingPoolLimits limits, ThreadStarter start)
    : core_(std::make_shared<Core>(limits, std::move(start))) {}

BlockingPool::~BlockingPool() {
  {
    std::lock_guard lock(core_->mutex);
    core_->closing = true;
  }
  core_->cv.notify_all();
}

void BlockingPool::post(BlockingKind kind, std::move_only_function<void()> job,
                        std::move_only_function<void()> then) {
  core_->post(kind, std::move(job), std::move(then));
}

BlockingPool::Counts BlockingPool::counts() const {
  std::lock_guard lock(core_->mutex);
  return {core_->threads, core_->idle, core_->may_hang_running,
          core_->ordinary.size() + core_->may_hang.size()};
}

BlockingPool& blocking_pool() {
  // Never destroyed: detached threads may still run while the process exits.
  static BlockingPool* instance = new BlockingPool;
  return *instance;
}

void post_blocking(BlockingKind kind, std::move_only_function<void()> job,
                   std::move_only_function<void()> then) {
  blocking_pool().post(kind, std::move(job), std::move(then));
}
void post_blocking(std::move_only_function<void()> job) {
  post_blocking(BlockingKind::Ordinary, std::move(job), nullptr);
}
void post_blocking(std::move_only_function<void()> job, std::move_only_function<void()> then) {
  post_blocking(BlockingKind::Ordinary, std::move(job), std::move(then));
}
void post_may_hang(std::move_only_function<void()> job) {
  post_blocking(BlockingKind::MayHang, std::move(job), nullptr);
}
void post_may_hang(std::move_only_function<void()> job, std::move_only_function<void()> then) {
  post_blocking(BlockingKind::MayHang, std::move(job), std::move(then));
}

}  // namespace rt
