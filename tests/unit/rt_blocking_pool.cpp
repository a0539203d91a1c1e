// The blocking pool: a ceiling on its threads, and idle threads reused.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "rt/runtime.hpp"

using namespace std::chrono_literals;

namespace {

constexpr auto kPatience = 30s;

int pool_threads_alive() {
  int n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name == "rt-blocking") ++n;
  }
  return n;
}

template <class Pred>
bool eventually(Pred done) {
  auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(BlockingPool, AStreamOfSmallJobsReusesItsThreads) {
  // One task awaiting one small job after another, as the input task does.
  std::mutex mutex;
  std::set<std::thread::id> used;
  int peak_alive = 0;
  rt::block_on([&]() -> rt::Task<void> {
    for (int i = 0; i < 20'000; ++i) {
      auto job = [&] {
        std::lock_guard lock(mutex);
        used.insert(std::this_thread::get_id());
      };
      co_await rt::spawn_blocking(std::move(job));
      if (i % 1000 == 0) peak_alive = std::max(peak_alive, pool_threads_alive());
    }
  });
  // Whatever other tests left idle may take a turn, but the stream itself
  // never needs a second thread.
  EXPECT_LE(used.size(), 8u) << "threads used for 20,000 jobs in a row";
  EXPECT_LE(peak_alive, 8) << "pool threads alive during the stream";
}

TEST(BlockingPool, JobsBeyondTheCeilingWaitInTheQueue) {
  constexpr int kJobs = 3 * rt::kBlockingPoolCeiling;
  struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    bool released = false;
    std::atomic<int> running{0}, peak{0}, finished{0};
    void release() {
      {
        std::lock_guard lock(mutex);
        released = true;
      }
      cv.notify_all();
    }
  };
  auto gate = std::make_shared<Gate>();
  // Whatever fails below, the jobs are let go.
  std::shared_ptr<void> release_at_end(nullptr, [gate](void*) { gate->release(); });
  for (int i = 0; i < kJobs; ++i) {
    rt::post_blocking([gate] {
      int now = ++gate->running;
      int seen = gate->peak.load();
      while (seen < now && !gate->peak.compare_exchange_weak(seen, now)) {
      }
      {
        std::unique_lock lock(gate->mutex);
        gate->cv.wait(lock, [&] { return gate->released; });
      }
      --gate->running;
      ++gate->finished;
    });
  }
  ASSERT_TRUE(eventually([&] { return gate->running.load() == int(rt::kBlockingPoolCeiling); }))
      << gate->running.load() << " jobs running";
  // The queue holds the rest; a short look that no further thread starts.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(gate->running.load(), int(rt::kBlockingPoolCeiling));
  EXPECT_LE(pool_threads_alive(), int(rt::kBlockingPoolCeiling));
  gate->release();
  ASSERT_TRUE(eventually([&] { return gate->finished.load() == kJobs; }))
      << gate->finished.load() << " of " << kJobs;
  EXPECT_EQ(gate->peak.load(), int(rt::kBlockingPoolCeiling));
  EXPECT_LE(pool_threads_alive(), int(rt::kBlockingPoolCeiling));
}

}  // namespace
