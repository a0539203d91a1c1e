// The blocking pool: a ceiling on its threads, idle threads reused, work that
// may hang kept off the threads ordinary work needs, and counts that stay
// right when no thread can be made.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "rt/blocking_pool.hpp"
#include "rt/bounded_call.hpp"
#include "rt/runtime.hpp"
#include "support/door.hpp"
#include "support/patience.hpp"

using namespace std::chrono_literals;
using tuvra::test::eventually;
using tuvra::test::HeldDoor;
using tuvra::test::kPatience;

namespace {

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
  struct Counts {
    std::atomic<int> running{0}, peak{0}, finished{0};
  };
  auto counts = std::make_shared<Counts>();
  // Whatever fails below, the jobs are let go.
  HeldDoor gate;
  for (int i = 0; i < kJobs; ++i) {
    rt::post_blocking([counts, door = gate.shared()] {
      int now = ++counts->running;
      int seen = counts->peak.load();
      while (seen < now && !counts->peak.compare_exchange_weak(seen, now)) {
      }
      door->wait_here();
      --counts->running;
      ++counts->finished;
    });
  }
  ASSERT_TRUE(eventually([&] { return counts->running.load() == int(rt::kBlockingPoolCeiling); }))
      << counts->running.load() << " jobs running";
  // The queue holds the rest; a short look that no further thread starts.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(counts->running.load(), int(rt::kBlockingPoolCeiling));
  EXPECT_LE(pool_threads_alive(), int(rt::kBlockingPoolCeiling));
  gate->open();
  ASSERT_TRUE(eventually([&] { return counts->finished.load() == kJobs; }))
      << counts->finished.load() << " of " << kJobs;
  EXPECT_EQ(counts->peak.load(), int(rt::kBlockingPoolCeiling));
  EXPECT_LE(pool_threads_alive(), int(rt::kBlockingPoolCeiling));
}

// A job that blocks at the door until the test opens it.
std::move_only_function<void()> wait_at(const HeldDoor& door) {
  return [d = door.shared()] { d->wait_here(); };
}

TEST(BlockingPool, WorkThatHangsLeavesThreadsForOrdinaryWork) {
  // Calls into an X server or a helper that never answer, more of them than
  // the pool has threads: each caller gives up at its limit, the calls stay.
  constexpr int kHung = rt::kBlockingPoolCeiling + 16;
  constexpr unsigned kShare = rt::kBlockingPoolCeiling - rt::kBlockingPoolKeptForOrdinary;
  // Declared first, so that on a failure the gates open before its end is awaited.
  std::future<int> ordinary;
  HeldDoor gate;
  auto hung_ran = std::make_shared<std::atomic<int>>(0);
  auto [answered_tx, answered_rx] = rt::channel<bool>(kHung);
  for (int i = 0; i < kHung; ++i) {
    std::function<bool()> call = [g = gate.shared(), hung_ran] {
      g->wait_here();
      ++*hung_ran;
      return true;
    };
    auto caller = [](std::function<bool()> c, rt::Sender<bool> answered) -> rt::Task<void> {
      auto got = co_await rt::call_may_hang_within(std::move(c), 20ms);
      co_await answered.send(got.has_value());
    };
    rt::spawn(caller(std::move(call), answered_tx), "hung-call");
  }
  { auto gone = std::move(answered_tx); }
  int gave_up = 0;
  while (auto answered = answered_rx.recv_blocking()) gave_up += !*answered;
  EXPECT_EQ(gave_up, kHung) << "callers that stopped waiting at their limit";

  // Ordinary work still finds threads: one job that stays (a streaming loop)
  // and short ones after it.
  HeldDoor loop_gate;
  rt::post_blocking(wait_at(loop_gate));
  ASSERT_TRUE(eventually([&] { return loop_gate->arrived() == 1; }))
      << "the streaming loop's job found no thread beside " << kHung << " hung calls";
  ordinary = std::async(std::launch::async, [] {
    return rt::block_on([]() -> rt::Task<int> {
      int sum = 0;
      for (int i = 1; i <= 10; ++i) {
        auto job = [i] { return i; };
        sum += co_await rt::spawn_blocking(std::move(job));
      }
      co_return sum;
    });
  });
  ASSERT_EQ(ordinary.wait_for(kPatience), std::future_status::ready)
      << "ordinary work parked behind " << kHung << " hung calls";
  EXPECT_EQ(ordinary.get(), 55);

  // The share is full, the rest waits; a short look that it stays so.
  auto share_full = [&] {
    auto c = rt::blocking_pool().counts();
    return c.may_hang_running == kShare && c.queued == std::size_t(kHung - kShare);
  };
  EXPECT_TRUE(eventually(share_full));
  std::this_thread::sleep_for(100ms);
  auto counts = rt::blocking_pool().counts();
  EXPECT_EQ(counts.may_hang_running, kShare) << "hung calls holding threads";
  EXPECT_EQ(counts.queued, std::size_t(kHung - kShare)) << "hung calls waiting in the queue";
  // Every thread is idle but those holding the hung calls and the loop's job;
  // threads other tests left idle may still be there.
  EXPECT_EQ(counts.threads - counts.idle, kShare + 1)
      << counts.threads << " threads, " << counts.idle << " idle";

  // Let go, the queued calls run in turn and the pool settles.
  gate->open();
  loop_gate->open();
  EXPECT_TRUE(eventually([&] { return hung_ran->load() == kHung; })) << hung_ran->load() << " of " << kHung;
  EXPECT_TRUE(eventually([&] {
    auto c = rt::blocking_pool().counts();
    return c.may_hang_running == 0 && c.queued == 0 && c.idle == c.threads;
  }));
}

// Starts threads, except that the next `refusals` starts fail as std::thread
// fails when the system has no thread to give.
struct RefusingStarter {
  std::shared_ptr<std::atomic<int>> refusals = std::make_shared<std::atomic<int>>(0);
  void operator()(std::move_only_function<void()> body) const {
    if (refusals->load() > 0) {
      --*refusals;
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "thread");
    }
    rt::BlockingPool::start_detached(std::move(body));
  }
};

bool counts_are(const rt::BlockingPool& pool, unsigned threads, unsigned idle, std::size_t queued) {
  auto c = pool.counts();
  return c.threads == threads && c.idle == idle && c.queued == queued && c.may_hang_running == 0;
}

TEST(BlockingPool, AThreadThatCannotBeMadeLeavesTheCountsRight) {
  RefusingStarter starter;
  rt::BlockingPool pool({.ceiling = 4, .kept_for_ordinary = 1, .idle = 10min}, starter);
  auto flag = [] { return std::make_shared<std::atomic<bool>>(false); };
  auto set = [](std::shared_ptr<std::atomic<bool>> f) { return [f] { *f = true; }; };

  // No thread at all and none to be had: the job is not run, and whoever
  // awaits it hears so instead of waiting for ever.
  *starter.refusals = 1;
  auto lost_ran = flag(), lost_answered = flag();
  EXPECT_NO_THROW(pool.post(rt::BlockingKind::Ordinary, set(lost_ran), set(lost_answered)));
  EXPECT_TRUE(lost_answered->load()) << "the awaiting side was never told";
  EXPECT_FALSE(lost_ran->load());
  EXPECT_TRUE(counts_are(pool, 0, 0, 0));

  // The next job gets a thread.
  auto next_ran = flag();
  pool.post(rt::BlockingKind::Ordinary, set(next_ran), nullptr);
  ASSERT_TRUE(eventually([&] { return next_ran->load(); })) << "a job after a failed start never ran";
  EXPECT_TRUE(eventually([&] { return counts_are(pool, 1, 1, 0); }));

  // With that thread busy and no second one to be had, a job waits for it.
  HeldDoor busy;
  pool.post(rt::BlockingKind::Ordinary, wait_at(busy), nullptr);
  ASSERT_TRUE(eventually([&] { return counts_are(pool, 1, 0, 0); }));
  *starter.refusals = 1;
  auto waiting_ran = flag();
  EXPECT_NO_THROW(pool.post(rt::BlockingKind::Ordinary, set(waiting_ran), nullptr));
  EXPECT_TRUE(counts_are(pool, 1, 0, 1));
  busy->open();
  EXPECT_TRUE(eventually([&] { return waiting_ran->load(); })) << "the queued job was lost";
  EXPECT_TRUE(eventually([&] { return counts_are(pool, 1, 1, 0); }));

  // And later jobs get threads of their own again, up to the ceiling.
  HeldDoor later;
  for (int i = 0; i < 4; ++i) pool.post(rt::BlockingKind::Ordinary, wait_at(later), nullptr);
  EXPECT_TRUE(eventually([&] { return later->arrived() == 4; })) << later->arrived() << " of 4 jobs running";
  EXPECT_TRUE(counts_are(pool, 4, 0, 0));
}

TEST(BlockingPool, WorkThatMayHangWaitsBeyondItsShare) {
  rt::BlockingPool pool({.ceiling = 4, .kept_for_ordinary = 1, .idle = 10min});
  HeldDoor hung;
  for (int i = 0; i < 5; ++i) pool.post(rt::BlockingKind::MayHang, wait_at(hung), nullptr);
  ASSERT_TRUE(eventually([&] { return hung->arrived() == 3; }));
  auto ordinary_ran = std::make_shared<std::atomic<bool>>(false);
  pool.post(
      rt::BlockingKind::Ordinary, [ordinary_ran] { *ordinary_ran = true; }, nullptr);
  EXPECT_TRUE(eventually([&] { return ordinary_ran->load(); }))
      << "the thread kept for ordinary work was taken";
  auto c = pool.counts();
  EXPECT_EQ(hung->arrived(), 3);
  EXPECT_EQ(c.may_hang_running, 3u);
  EXPECT_EQ(c.queued, 2u);
  hung->open();
  EXPECT_TRUE(eventually([&] { return hung->arrived() == 5; })) << "queued work that may hang never ran";
  EXPECT_TRUE(eventually([&] { return counts_are(pool, c.threads, c.threads, 0); }));
}

}  // namespace
