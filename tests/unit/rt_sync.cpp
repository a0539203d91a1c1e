/*
 * Tests the runtime's async mutex, one-shot channel, blocking pool and timeout. The mutex tests
 * check that queued waiters are served in order, that a guard held across suspension points
 * excludes other holders, and that a lock abandoned by timeout leaves the mutex free. The oneshot
 * tests cover delivery across threads, and the nullopt or returned item when one side is gone. The
 * runtime tests check that blocking jobs run off the runtime threads, that their exceptions reach
 * the awaiting task, and that at least four runtime threads run tasks at once.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <stdexcept>
#include <thread>
#include <vector>

#include "rt/async_mutex.hpp"
#include "rt/blocking_pool.hpp"
#include "rt/oneshot.hpp"
#include "rt/timeout.hpp"
#include "support/patience.hpp"

using namespace std::chrono_literals;

namespace {

// Raises high to at least value; a plain load-then-store could lower it again
// when two threads record at once.
void raise_to(std::atomic<int>& high, int value) {
  // compare_exchange_weak reloads seen on failure. The loop therefore retries until the stored
  // value is already at least value or this store wins; a spurious failure only repeats the loop.
  int seen = high.load();
  while (seen < value && !high.compare_exchange_weak(seen, value)) {
  }
}

TEST(AsyncMutex, WaitersAreServedInArrivalOrder) {
  // The waiters run on a context of their own that only this thread drives:
  // polling it after each start runs that waiter until it is parked in the
  // queue, so the arrival order is the order of the starts.
  boost::asio::io_context waiters;
  // The work guard keeps the context from counting as out of work, so poll can be called again
  // after each start without restart.
  auto work = boost::asio::make_work_guard(waiters);
  rt::AsyncMutex<std::vector<int>> m;
  // Taken before any waiter starts, so each waiter must queue.
  auto holder = m.try_lock();
  ASSERT_TRUE(holder);
  int served = 0;
  for (int i = 0; i < 10; ++i) {
    auto waiter = [&m, &served, i]() -> rt::Task<void> {
      auto g = co_await m.lock();
      g->push_back(i);
      ++served;
    };
    boost::asio::co_spawn(waiters, std::move(waiter), boost::asio::detached);
    waiters.poll();
    ASSERT_EQ(served, 0) << "waiter " << i << " got the held mutex";
  }
  // Releasing the guard hands the mutex to the first queued waiter. Each waiter's guard ends with
  // its body and passes the mutex on.
  holder.reset();
  while (served < 10) {
    // run_one_for returns 0 when nothing ran within the limit; the loop then ends instead of
    // hanging, and the assert below reports the shortfall.
    if (waiters.run_one_for(10s) == 0) break;
  }
  ASSERT_EQ(served, 10) << "not every waiter was served";
  // All waiters are done, so this lock does not wait.
  auto g = m.lock_blocking();
  EXPECT_EQ(*g, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

TEST(AsyncMutex, HeldAcrossAwaitsExcludesOthers) {
  rt::AsyncMutex<int> m;
  std::atomic<int> inside{0}, worst{0};
  auto [done_tx, done_rx] = rt::channel<int>(64);
  for (int i = 0; i < 32; ++i) {
    // Each task holds its own copy of the sender, so the receive loop below ends only after all 32
    // tasks have finished.
    rt::spawn([&, tx = done_tx]() -> rt::Task<void> {
      auto g = co_await m.lock();
      int now = ++inside;
      // worst records the most tasks ever inside at once. It must stay 1 even though the sleep
      // gives up the thread while the guard is held.
      raise_to(worst, now);
      co_await rt::sleep(100us);
      ++*g;
      --inside;
      // Unlocked before the send so the send happens outside the lock; capacity 64 means the send
      // never waits anyway.
      g.unlock();
      co_await tx.send(1);
    });
  }
  { auto gone = std::move(done_tx); }
  int finished = 0;
  while (done_rx.recv_blocking()) ++finished;
  EXPECT_EQ(finished, 32);
  EXPECT_EQ(worst, 1);
  // Each task incremented the value once under the lock.
  EXPECT_EQ(*m.lock_blocking(), 32);
}

TEST(AsyncMutex, TimedOutLockLeavesMutexUsable) {
  rt::AsyncMutex<int> m;
  auto held = m.lock_blocking();
  bool got = rt::block_on([&m]() -> rt::Task<bool> {
    // The lock cannot be granted within 20 ms because held is still alive on this thread.
    auto r = co_await rt::timeout(20ms, m.lock());
    co_return r.has_value();
  });
  EXPECT_FALSE(got);
  held.unlock();
  // The timed-out waiter must neither keep the mutex nor take it later.
  EXPECT_TRUE(m.try_lock().has_value());
}

TEST(Oneshot, DeliversValueAndReportsDroppedSender) {
  auto [tx, rx] = rt::oneshot<int>();
  EXPECT_TRUE(tx.pairs_with(rx));
  // send is called on an rvalue and consumes the sender; it runs on another thread to check
  // delivery across threads.
  std::thread t([tx = std::move(tx)]() mutable { ASSERT_TRUE(std::move(tx).send(42)); });
  EXPECT_EQ(rx.recv_blocking(), 42);
  t.join();

  auto [tx2, rx2] = rt::oneshot<int>();
  { auto gone = std::move(tx2); }
  auto r = rt::block_on([&rx2]() -> rt::Task<std::optional<int>> { co_return co_await rx2.recv(); });
  // A sender destroyed without sending makes recv complete with nullopt.
  EXPECT_EQ(r, std::nullopt);
}

TEST(Oneshot, SendFailsWhenReceiverGone) {
  auto [tx, rx] = rt::oneshot<std::string>();
  auto [other_tx, other_rx] = rt::oneshot<std::string>();
  EXPECT_FALSE(tx.pairs_with(other_rx));
  { auto gone = std::move(rx); }
  EXPECT_TRUE(tx.is_closed());
  // With the receiver gone, send fails and hands the item back as its error.
  auto r = std::move(tx).send("lost");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "lost");
}

TEST(Runtime, SpawnBlockingReturnsValueAndException) {
  EXPECT_FALSE(rt::on_runtime_thread());
  auto v = rt::block_on([]() -> rt::Task<int> {
    co_return co_await rt::spawn_blocking([] {
      // The job runs on a pool thread, not a runtime thread.
      EXPECT_FALSE(rt::on_runtime_thread());
      return 6 * 7;
    });
  });
  EXPECT_EQ(v, 42);
  EXPECT_THROW(rt::block_on([]() -> rt::Task<void> {
                 // The job's exception travels through co_await and out of block_on.
                 co_await rt::spawn_blocking([] { throw std::runtime_error("boom"); });
               }),
               std::runtime_error);
}

TEST(Runtime, LongBlockingJobDoesNotHoldUpOthers) {
  auto [release_tx, release_rx] = rt::channel<int>(1);
  // This job occupies a pool thread until release_tx sends.
  rt::post_blocking([rx = std::move(release_rx)]() mutable { rx.recv_blocking(); });
  auto [done_tx, done_rx] = rt::oneshot<int>();
  rt::post_blocking([tx = std::move(done_tx)]() mutable { (void)std::move(tx).send(1); });
  // The second job completes while the first still blocks, so the pool is not limited to one
  // thread.
  EXPECT_EQ(done_rx.recv_blocking(), 1);
  // Releases the first job so it does not stay blocked past the test.
  release_tx.send_blocking(0);
}

TEST(Runtime, TimeoutReturnsValueInTime) {
  auto r = rt::block_on([]() -> rt::Task<std::optional<int>> {
    co_return co_await rt::timeout(tuvra::test::kPatience, []() -> rt::Task<int> {
      co_await rt::sleep(1ms);
      co_return 5;
    }());
  });
  EXPECT_EQ(r, 5);
  // Under timeout a void task yields a bool; the 10 s sleep is cut off at 5 ms.
  auto late = rt::block_on([]() -> rt::Task<bool> { co_return co_await rt::timeout(5ms, rt::sleep(10s)); });
  EXPECT_FALSE(late);
}

TEST(Runtime, RunsOnAtLeastFourThreads) {
  std::atomic<int> running{0}, peak{0};
  // Capacity 8 exceeds the four sends, so no task waits on the channel.
  auto [tx, rx] = rt::channel<int>(8);
  for (int i = 0; i < 4; ++i) {
    rt::spawn([&, tx]() -> rt::Task<void> {
      int now = ++running;
      raise_to(peak, now);
      // Occupy the thread itself, so tasks can only overlap on separate threads.
      // On a busy machine the last thread may start late; the limit only ends a
      // wait for a thread that does not exist.
      auto until = std::chrono::steady_clock::now() + 10s;
      while (std::chrono::steady_clock::now() < until && peak < 4) std::this_thread::yield();
      --running;
      co_await tx.send(1);
    });
  }
  { auto gone = std::move(tx); }
  while (rx.recv_blocking()) {
  }
  // A peak of 4 means four threads ran the spinning tasks together.
  EXPECT_EQ(peak, 4);
}

}  // namespace
