// The blocking pool keeps count of its idle threads; a job is only handed to
// an idle thread it really has. A count that drifts (a woken thread whose job
// a busy thread took first, later expiring and counting itself out a second
// time) leaves jobs queued with no thread to run them: every task that awaits
// such a job parks for good while no thread is blocked.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "rt/blocking_pool.hpp"
#include "rt/runtime.hpp"
#include "support/door.hpp"
#include "support/patience.hpp"

using namespace std::chrono_literals;

namespace {

// A pool of its own whose idle threads end soon, so the idle spell is short.
constexpr auto kIdle = 50ms;

void spin_for(std::chrono::microseconds d) {
  auto until = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < until) {
  }
}

TEST(BlockingPool, AJobAfterABurstAndAnIdleSpellStillRuns) {
  rt::BlockingPool pool({.idle = kIdle});
  auto post = [&pool](std::move_only_function<void()> job) {
    pool.post(rt::BlockingKind::Ordinary, std::move(job), nullptr);
  };
  // Short jobs from several threads at once, with small pauses so threads
  // keep going idle and being woken while others finish their jobs.
  constexpr int kPosters = 8;
  constexpr int kJobsEach = 3000;
  static std::atomic<int> ran{0};
  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; ++p) {
    posters.emplace_back([&post] {
      for (int i = 0; i < kJobsEach; ++i) {
        post([] {
          spin_for(20us);
          ++ran;
        });
        if (i % 7 == 0) std::this_thread::sleep_for(50us);
      }
    });
  }
  for (auto& t : posters) t.join();
  ASSERT_TRUE(tuvra::test::eventually([&] { return ran.load() == kPosters * kJobsEach; }))
      << ran.load() << " of " << kPosters * kJobsEach << " burst jobs ran";

  // Every pool thread ends during the idle spell, and the pool knows it; the
  // next job needs a new one. A job left queued may run after the test: it
  // owns what it touches.
  EXPECT_TRUE(tuvra::test::eventually([&] {
    auto c = pool.counts();
    return c.threads == 0 && c.idle == 0;
  })) << pool.counts().threads
      << " threads, " << pool.counts().idle << " idle after the idle spell";
  auto late = std::make_shared<std::atomic<bool>>(false);
  post([late] { *late = true; });
  EXPECT_TRUE(tuvra::test::eventually([&] { return late->load(); }))
      << "a job posted after the idle spell never ran: the pool believes it has idle threads it has not";

  // And with one long job holding a thread, a short one still gets its own.
  tuvra::test::HeldDoor long_job;
  auto short_ran = std::make_shared<std::atomic<bool>>(false);
  post([door = long_job.shared()] { door->wait_here(); });
  post([short_ran] { *short_ran = true; });
  EXPECT_TRUE(tuvra::test::eventually([&] { return short_ran->load(); }))
      << "a short job waited behind a long one";
}

}  // namespace
