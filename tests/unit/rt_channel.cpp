/*
 * Tests a bounded multi-sender channel from the rt runtime: item order, closing when the last
 * sender or the receiver goes, waits that park until room or an item appears, and waits cut short
 * by rt::timeout. Senders are copied freely and each copy counts as a live sender, so most tests
 * move the local sender into a scope that destroys it, which lets a blocking receive loop end. Two
 * helpers observe waits from outside. One reads a thread's scheduler state from procfs. The other
 * runs a coroutine on a private io_context until it parks, then makes the change that should wake
 * it.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "rt/channel.hpp"
#include "rt/timeout.hpp"
#include "support/patience.hpp"

using namespace std::chrono_literals;

namespace {

// Whether the thread is blocked (state S in its /proc entry).
bool thread_asleep(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  // The stat line reads "tid (name) state ...", and the name may itself hold ')', so the state
  // letter is taken two characters after the last ')'.
  auto end_of_name = text.rfind(')');
  // An empty or unreadable file gives false here instead of reading past the end of the text.
  return end_of_name != std::string::npos && end_of_name + 2 < text.size() && text[end_of_name + 2] == 'S';
}

// Runs a wait on a context of this thread alone: once nothing on it is ready
// to run, the wait is parked in the channel, and only then does `change`
// happen. The wait's answer, or nullopt when it never came.
std::optional<bool> answer_of_parked_wait(std::function<rt::Task<bool>()> wait,
                                          std::function<void()> change) {
  boost::asio::io_context io;
  std::optional<bool> answer;
  // An exception from the wait is dropped, so it shows up as nullopt, the same as a wait that
  // never finished.
  boost::asio::co_spawn(io, wait(), [&](std::exception_ptr e, bool got) {
    if (!e) answer = got;
  });
  // poll runs every handler that is ready and returns without blocking, so afterwards the wait can
  // only be suspended inside the channel.
  io.poll();
  EXPECT_FALSE(answer.has_value()) << "the wait ended before the change it waits for";
  change();
  // poll ran out of ready work and left the context stopped; without restart, run_for would return
  // at once.
  io.restart();
  // Bounded by kPatience, so a wait that is never woken yields nullopt instead of hanging the
  // test.
  io.run_for(tuvra::test::kPatience);
  return answer;
}

TEST(Channel, ReceiverSeesClosedOnlyAfterLastSenderAndQueueDrained) {
  // Capacity 4 leaves room for both items, so neither try_send can fail with Full.
  auto [tx, rx] = rt::channel<int>(4);
  // The copy is a second live sender; the channel closes only when both are destroyed.
  auto tx2 = tx;
  ASSERT_TRUE(tx.try_send(1));
  ASSERT_TRUE(tx2.try_send(2));
  { auto gone = std::move(tx); }
  EXPECT_EQ(rx.try_recv().value(), 1);
  { auto gone = std::move(tx2); }
  // Both senders are gone, but a queued item is still delivered first.
  EXPECT_EQ(rx.try_recv().value(), 2);
  // With no sender left and the queue empty, try_recv reports Closed rather than Empty.
  EXPECT_EQ(rx.try_recv().error(), rt::TryRecvError::Closed);
  EXPECT_EQ(rx.recv_blocking(), std::nullopt);
}

TEST(Channel, AsyncRecvDeliversQueuedItemAfterSenderDropped) {
  auto [tx, rx] = rt::channel<std::string>(2);
  auto result = rt::block_on([&tx, &rx]() -> rt::Task<std::vector<std::string>> {
    // Capacity 2 lets this send complete with no receiver waiting, so one task can both send and
    // drain.
    co_await tx.send("last words");
    { auto gone = std::move(tx); }
    std::vector<std::string> got;
    while (auto item = co_await rx.recv()) got.push_back(*item);
    co_return got;
  });
  EXPECT_EQ(result, std::vector<std::string>{"last words"});
}

TEST(Channel, TrySendReportsFullAndClosed) {
  auto [tx, rx] = rt::channel<int>(1);
  ASSERT_TRUE(tx.try_send(1));
  // Item 1 fills the single slot.
  EXPECT_EQ(tx.try_send(2).error(), rt::TrySendError::Full);
  { auto gone = std::move(rx); }
  // Closed wins over Full: item 1 is still queued, but the receiver is gone.
  EXPECT_EQ(tx.try_send(3).error(), rt::TrySendError::Closed);
  EXPECT_TRUE(tx.is_closed());
}

TEST(Channel, DroppingReceiverReleasesWaitingSends) {
  auto [tx, rx] = rt::channel<int>(1);
  // Filling the single slot means every later send must wait.
  ASSERT_TRUE(tx.try_send(0));
  std::atomic<int> failed_async{0};
  std::atomic<int> failed_blocking{0};
  std::atomic<int> sending{0};
  std::vector<std::atomic<pid_t>> blocking_tids(3);
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) {
    // Each thread owns a copy of tx, which keeps the sender side open; only dropping the receiver
    // can end these sends.
    threads.emplace_back([tx, &failed_blocking, &tid = blocking_tids[i]] {
      tid = ::gettid();
      if (!tx.send_blocking(1)) ++failed_blocking;
    });
    rt::spawn([tx, &failed_async, &sending]() -> rt::Task<void> {
      ++sending;
      auto r = co_await tx.send(2);
      // A failed async send hands its item back as the error, so 2 identifies the task's own item.
      if (!r && r.error() == 2) ++failed_async;
    });
  }
  // The blocking sends are waiting once their threads sleep; the tasks have
  // started theirs, which on a full channel waits before it returns.
  EXPECT_TRUE(tuvra::test::eventually([&] {
    for (auto& tid : blocking_tids)
      if (tid == 0 || !thread_asleep(tid)) return false;
    return sending == 3;
  }));
  // While the receiver exists, no send may have failed.
  EXPECT_EQ(failed_async + failed_blocking, 0);
  { auto gone = std::move(rx); }
  // Joining first makes the blocking count final. The async count is polled with eventually
  // instead, since those tasks end on runtime threads.
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed_blocking, 3);
  EXPECT_TRUE(tuvra::test::eventually([&] { return failed_async == 3; }))
      << failed_async << " async sends failed";
}

TEST(Channel, SendWaitsWhileFullAndResumesWhenRoomAppears) {
  auto [tx, rx] = rt::channel<int>(1);
  // Capacity 1 makes the producer wait on nearly every item, which exercises the wake-up of a
  // blocked send.
  std::thread producer([tx] {
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(tx.send_blocking(i));
  });
  { auto gone = std::move(tx); }
  std::vector<int> got;
  while (auto v = rx.recv_blocking()) got.push_back(*v);
  // The receive loop above ends only once the producer's copy of tx is gone, that is, after its
  // last send.
  producer.join();
  ASSERT_EQ(got.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(got[i], i);
}

TEST(Channel, ManySendersAcrossThreadsLoseNothing) {
  auto [tx, rx] = rt::channel<int>(8);
  // Sender s sends s*500 through s*500+499, so values never collide and v/500 recovers the sender.
  constexpr int kSenders = 8, kEach = 500;
  for (int s = 0; s < kSenders; ++s) {
    rt::spawn([tx, s]() -> rt::Task<void> {
      for (int i = 0; i < kEach; ++i) co_await tx.send(s * kEach + i);
    });
  }
  { auto gone = std::move(tx); }
  std::vector<int> seen(kSenders * kEach, 0);
  std::vector<int> last(kSenders, -1);
  // Ends after all eight tasks finish and drop their copies of tx.
  while (auto v = rx.recv_blocking()) {
    ++seen[*v];
    int s = *v / kEach;
    EXPECT_GT(*v, last[s]) << "items of one sender arrived out of order";
    last[s] = *v;
  }
  // Every value must be seen exactly once: none lost and none duplicated.
  for (int c : seen) ASSERT_EQ(c, 1);
}

TEST(Channel, ReadyIsCancellableAndTakesNothing) {
  auto [tx, rx] = rt::channel<int>(2);
  // On an empty channel ready() does not complete within 20 ms, so timeout yields an empty result.
  auto timed_out =
      rt::block_on([&rx]() -> rt::Task<bool> { co_return !(co_await rt::timeout(20ms, rx.ready())); });
  EXPECT_TRUE(timed_out);
  ASSERT_TRUE(tx.try_send(7));
  auto ready = rt::block_on(
      [&rx]() -> rt::Task<bool> { co_return co_await rt::timeout(tuvra::test::kPatience, rx.ready()); });
  EXPECT_TRUE(ready);
  // ready() only signals; the item is still queued for try_recv.
  EXPECT_EQ(rx.try_recv().value(), 7);
}

// The waits a task selects over besides its own work: room for an item it
// holds back, and the end of every sender while items are still queued.
TEST(Channel, OfferKeepsTheItemAndRoomAndAbandonedTakeNothing) {
  auto [tx, rx] = rt::channel<std::string>(1);
  std::string first = "first", second = "second";
  // offer takes the item by reference; capacity 1 is now full.
  ASSERT_TRUE(tx.offer(first));
  EXPECT_EQ(tx.offer(second).error(), rt::TrySendError::Full);
  EXPECT_EQ(second, "second") << "a refused item stays with the caller";
  // While the slot is taken, room() must not complete.
  auto room_while_full =
      rt::block_on([&tx]() -> rt::Task<bool> { co_return co_await rt::timeout(20ms, tx.room()); });
  EXPECT_FALSE(room_while_full);
  // The room wait parks first. The change then frees the slot by receiving "first", and the parked
  // wait must be woken.
  auto room = answer_of_parked_wait(
      [&tx]() -> rt::Task<bool> { co_return co_await rt::timeout(tuvra::test::kPatience, tx.room()); },
      [&rx] { (void)rx.try_recv(); });
  EXPECT_EQ(room, true);
  ASSERT_TRUE(tx.offer(second));

  // tx is still alive, so abandoned() must not complete even though an item is queued.
  auto abandoned_early =
      rt::block_on([&rx]() -> rt::Task<bool> { co_return co_await rt::timeout(20ms, rx.abandoned()); });
  EXPECT_FALSE(abandoned_early) << "a sender is still there";
  // Destroying the last sender while "second" is queued must complete abandoned().
  auto abandoned = answer_of_parked_wait(
      [&rx]() -> rt::Task<bool> { co_return co_await rt::timeout(tuvra::test::kPatience, rx.abandoned()); },
      [&tx] { auto gone = std::move(tx); });
  EXPECT_EQ(abandoned, true);
  EXPECT_EQ(rx.try_recv().value(), "second") << "abandoned() takes nothing";
}

TEST(Channel, CancelledWaitsDoNotPileUp) {
  // A select loop that times out many times must not leave stale waiters behind
  // that swallow the wake-up of a later item.
  auto [tx, rx] = rt::channel<int>(1);
  // Two hundred ready() waits on the still-empty channel, each cut off by its 100 us limit.
  rt::block_on([&rx]() -> rt::Task<void> {
    for (int i = 0; i < 200; ++i) co_await rt::timeout(100us, rx.ready());
  });
  std::optional<int> got;
  // The later recv parks, then try_send puts 5 in; the wake-up must reach this receiver.
  auto answered = answer_of_parked_wait(
      [&rx, &got]() -> rt::Task<bool> {
        auto r = co_await rt::timeout(tuvra::test::kPatience, rx.recv());
        if (r) got = *r;
        co_return r.has_value();
      },
      [&tx] { ASSERT_TRUE(tx.try_send(5)); });
  EXPECT_EQ(answered, true) << "the waiting recv was not woken";
  EXPECT_EQ(got, 5);
}

TEST(Channel, RecvBlockingUntilTimesOut) {
  auto [tx, rx] = rt::channel<int>(1);
  auto r = rx.recv_blocking_for(20ms);
  // The result is Empty, not Closed: the sender is alive, so the 20 ms limit ended the wait.
  EXPECT_EQ(r.error(), rt::TryRecvError::Empty);
}

TEST(Channel, SameChannelIdentity) {
  auto [a, ra] = rt::channel<int>(1);
  auto [b, rb] = rt::channel<int>(1);
  auto a2 = a;
  // Copies of a sender refer to one channel; two channels of equal type and capacity do not.
  EXPECT_TRUE(a.same_channel(a2));
  EXPECT_FALSE(a.same_channel(b));
}

TEST(Channel, ReceiverCloseRefusesSendsButKeepsQueue) {
  auto [tx, rx] = rt::channel<int>(2);
  ASSERT_TRUE(tx.try_send(1));
  // Closing from the receiver side refuses new sends, while the receiver can still drain what is
  // queued.
  rx.close();
  EXPECT_EQ(tx.try_send(2).error(), rt::TrySendError::Closed);
  EXPECT_EQ(rx.try_recv().value(), 1);
}

}  // namespace
