// rt::timeout races a task against a timer on a multi-threaded io_context.
// The two must never run at once on two threads: a branch that ends cancels
// the other, and a cancel that reaches a timer (or a task frame) another
// thread is just destroying reads freed memory.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>

#include "rt/oneshot.hpp"
#include "rt/runtime.hpp"
#include "rt/timeout.hpp"
#include "support/patience.hpp"

using namespace std::chrono_literals;

namespace {

// Sets the flag when the task's frame goes, however the task ends.
struct SetOnExit {
  std::atomic<bool>* flag;
  ~SetOnExit() { *flag = true; }
};

// Each round lets the task and the timer end at the same moment: either the
// task is a timer of the same length (both expire in one pass of the
// reactor), or it waits for a value that another task sends at that moment.
rt::Task<void> race_rounds(int rounds, rt::Duration d, std::shared_ptr<std::atomic<int>> settled) {
  for (int i = 0; i < rounds; ++i) {
    if (i % 2 == 0) {
      (void)co_await rt::timeout(d, rt::sleep(d));
    } else {
      auto [tx, rx] = rt::oneshot<int>();
      auto send_at_limit = [](rt::OneshotSender<int> tx, rt::Duration d) -> rt::Task<void> {
        co_await rt::sleep(d);
        (void)std::move(tx).send(1);
      };
      rt::spawn(send_at_limit(std::move(tx), d), "send-at-limit");
      auto got = co_await rt::timeout(d, rx.recv());
      // Either the value came in time or the limit passed; never anything else.
      if (got && *got != std::optional<int>(1)) throw std::logic_error("a value that was never sent");
    }
    ++*settled;
  }
}

TEST(Timeout, TaskAndTimerEndingTogetherOnEveryThread) {
  // More racers than runtime threads, so every thread runs branches of both kinds.
  const int racers = 2 * int(std::max(4u, std::thread::hardware_concurrency()));
  constexpr int kRounds = 100;
  auto settled = std::make_shared<std::atomic<int>>(0);
  auto failed = std::make_shared<std::atomic<int>>(0);
  auto ended = std::make_shared<std::atomic<int>>(0);
  for (int r = 0; r < racers; ++r) {
    auto racer = [settled, failed, ended]() -> rt::Task<void> {
      try {
        co_await race_rounds(kRounds, 1ms, settled);
      } catch (...) {
        ++*failed;
      }
      ++*ended;
    };
    rt::spawn(std::move(racer), "timeout-racer");
  }
  ASSERT_TRUE(tuvra::test::eventually([&] { return ended->load() == racers; }))
      << ended->load() << " of " << racers << " racers ended";
  EXPECT_EQ(failed->load(), 0) << "racers that ended by an exception";
  EXPECT_EQ(settled->load(), racers * kRounds);
}

TEST(Timeout, KeepsItsContract) {
  rt::block_on([]() -> rt::Task<void> {
    // A task that ends in time gives its value; an exception it throws
    // comes through as from a plain await.
    auto in_time = co_await rt::timeout(10s, []() -> rt::Task<int> { co_return 7; }());
    EXPECT_EQ(in_time, 7);
    bool thrown = false;
    try {
      (void)co_await rt::timeout(10s, []() -> rt::Task<int> {
        throw std::runtime_error("inside");
        co_return 0;
      }());
    } catch (const std::runtime_error& e) {
      thrown = std::string(e.what()) == "inside";
    }
    EXPECT_TRUE(thrown) << "the task's exception did not reach the caller";

    // At the limit a cancellation-aware wait ends early, and the task is over
    // before timeout returns: what it refers to on the caller's side may go.
    std::atomic<bool> frame_gone{false};
    auto waits_long = [](std::atomic<bool>* gone) -> rt::Task<void> {
      SetOnExit on_exit{gone};
      co_await rt::sleep(10min);
    };
    EXPECT_FALSE(co_await rt::timeout(5ms, waits_long(&frame_gone)));
    EXPECT_TRUE(frame_gone.load()) << "timeout returned while its task still ran";

    // A wait that knows no cancellation runs to its end; its late value is dropped.
    auto blocking = [] {
      std::this_thread::sleep_for(50ms);
      return 1;
    };
    auto slow_job = [](decltype(blocking) job) -> rt::Task<int> {
      co_return co_await rt::spawn_blocking(job);
    };
    EXPECT_EQ(co_await rt::timeout(5ms, slow_job(blocking)), std::nullopt);
    EXPECT_EQ(co_await rt::timeout(10s, slow_job(blocking)), 1) << "a blocking job's value within the limit";
  });
}

TEST(Timeout, Nests) {
  rt::block_on([]() -> rt::Task<void> {
    // The inner limit passes first: the outer task goes on with its nullopt.
    auto inner_first = [](rt::Duration inner) -> rt::Task<bool> {
      co_return co_await rt::timeout(inner, rt::sleep(10min));
    };
    EXPECT_EQ(co_await rt::timeout(10s, inner_first(5ms)), std::optional<bool>(false));
    // The outer limit passes first: it cancels the inner timeout's task too.
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(co_await rt::timeout(5ms, inner_first(10min)), std::nullopt);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5min) << "the inner wait was not cut short";
  });
}

TEST(Timeout, TaskAwaitingWorkOnAnotherStrand) {
  // A socket's strand stands in as a timer bound to a strand of its own.
  auto other = boost::asio::make_strand(rt::io_context());
  rt::block_on([other]() -> rt::Task<void> {
    auto wait_on = [](decltype(other) strand, rt::Duration d) -> rt::Task<void> {
      boost::asio::steady_timer timer(strand, d);
      co_await timer.async_wait(boost::asio::use_awaitable);
    };
    EXPECT_TRUE(co_await rt::timeout(10s, wait_on(other, 1ms)));
    EXPECT_FALSE(co_await rt::timeout(5ms, wait_on(other, 10min)));
  });
}

TEST(Timeout, ACallerOnAStrandKeepsItsTaskThere) {
  // Work on a strand's objects (a socket's) stays on that strand inside a timeout.
  auto strand = boost::asio::make_strand(rt::io_context());
  auto on_strand = [strand]() -> rt::Task<bool> {
    auto check = [](decltype(strand) s) -> rt::Task<bool> {
      co_await rt::sleep(1ms);
      co_return s.running_in_this_thread();
    };
    auto r = co_await rt::timeout(10s, check(strand));
    co_return r.value_or(false);
  };
  auto future = boost::asio::co_spawn(strand, on_strand(), boost::asio::use_future);
  EXPECT_TRUE(future.get());
}

}  // namespace
