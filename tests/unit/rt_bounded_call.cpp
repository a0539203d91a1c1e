// A bounded call whose job hands its value over just as the caller's limit
// passes. The value's destructor may block (a controller's release writes to
// the helper for seconds), so it must never run where the caller runs, on a
// runtime thread: the value is either the caller's result or dropped by the
// job on its own thread.
//
// The caller runs on an io_context that this test runs step by step, so the
// job can hand over at an exact point: after the limit's timer has fired but
// before the caller has resumed, or after the caller has given up.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "rt/bounded_call.hpp"
#include "support/door.hpp"
#include "support/patience.hpp"

using namespace std::chrono_literals;

namespace {

struct Fate {
  std::mutex mutex;
  std::thread::id made_on;
  std::thread::id destroyed_on;
  bool delivered = false;
};

// A value that notes the thread it is destroyed on; moved-from ones note nothing.
class Made {
 public:
  explicit Made(std::shared_ptr<Fate> fate) : fate_(std::move(fate)) {}
  Made(Made&& other) noexcept : fate_(std::move(other.fate_)) {}
  Made& operator=(Made&& other) noexcept {
    std::swap(fate_, other.fate_);
    return *this;
  }
  ~Made() {
    if (!fate_) return;
    std::lock_guard lock(fate_->mutex);
    fate_->destroyed_on = std::this_thread::get_id();
  }
  void deliver() const {
    std::lock_guard lock(fate_->mutex);
    fate_->delivered = true;
  }

 private:
  std::shared_ptr<Fate> fate_;
};

enum class HandOver { AfterTheLimitBeforeTheCallerResumes, AfterTheCallerGaveUp };

TEST(BoundedCall, ALateValueIsNeverDroppedWhereTheCallerRuns) {
  for (HandOver when : {HandOver::AfterTheLimitBeforeTheCallerResumes, HandOver::AfterTheCallerGaveUp}) {
    SCOPED_TRACE(when == HandOver::AfterTheCallerGaveUp ? "after the caller gave up" : "before it resumed");
    boost::asio::io_context caller_side;
    auto fate = std::make_shared<Fate>();
    // Alive while the job (and what it captured) still exists.
    auto job_alive = std::make_shared<int>(0);
    std::weak_ptr<int> job_watch = job_alive;
    tuvra::test::HeldDoor door;
    std::function<Made()> call = [fate, d = door.shared(), job_alive = std::move(job_alive)] {
      d->wait_here();
      {
        std::lock_guard lock(fate->mutex);
        fate->made_on = std::this_thread::get_id();
      }
      return Made(fate);
    };
    bool answered = false;
    auto caller = [&answered](std::function<Made()> c) -> rt::Task<void> {
      // Long enough that the timer cannot fire inside the first poll below,
      // however slow the machine; run_one then waits for it.
      auto got = co_await rt::call_detached<Made>(std::move(c), 2s);
      if (got) got->deliver();
      answered = true;
    };
    boost::asio::co_spawn(caller_side, caller(std::move(call)), boost::asio::detached);

    // The job is on its thread and the limit's timer is armed.
    caller_side.poll();
    ASSERT_TRUE(tuvra::test::eventually([&] { return door->arrived() == 1; }));
    // The timer fires; the caller's resumption is queued behind it.
    ASSERT_EQ(caller_side.run_one(), 1u);
    ASSERT_FALSE(answered);
    if (when == HandOver::AfterTheCallerGaveUp) {
      caller_side.run();
      ASSERT_TRUE(answered);
    }
    door->open();
    ASSERT_TRUE(tuvra::test::eventually([&] { return job_watch.expired(); })) << "the job never ended";
    caller_side.restart();
    caller_side.run();
    ASSERT_TRUE(answered);

    std::lock_guard lock(fate->mutex);
    EXPECT_NE(fate->destroyed_on, std::thread::id()) << "the value was never destroyed";
    if (!fate->delivered) {
      EXPECT_EQ(fate->destroyed_on, fate->made_on) << "a late value was dropped on the caller's thread";
    }
    if (when == HandOver::AfterTheCallerGaveUp) {
      EXPECT_FALSE(fate->delivered) << "a value made after the caller gave up reached it";
    }
  }
}

}  // namespace
