/*
 * Tests that a SpareEncoder hands its prepared encoder to a start asking for the same size and
 * rate, and builds a new one for anything else. CountingMaker builds real Vp8Encoders behind a
 * door the test opens and counts each build, so a test can tell a spare that was served from a
 * fresh build. FakeClock lets a test move time and count how often the spare reads it. A spare
 * serves at most one take, and a spare that does not fit is thrown away rather than kept.
 */
#include "media/spare_encoder.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <thread>

#include "support/door.hpp"
#include "support/patience.hpp"

using namespace std::chrono_literals;

namespace {

// Makes real encoders, counting them; each waits until the test opens the gate.
struct CountingMaker {
  std::shared_ptr<std::atomic<int>> made = std::make_shared<std::atomic<int>>(0);
  tuvra::test::HeldDoor gate;

  tuvra::SpareEncoder::Maker maker() {
    // The lambda captures copies of the shared counter and door, so the thread that runs the maker
    // updates the same count the test reads. The count rises only after the door lets the build
    // through.
    return [made = made, door = gate.shared()](std::uint32_t w, std::uint32_t h, std::uint32_t kbps) {
      door->wait_here();
      ++*made;
      return tuvra::Vp8Encoder::create(w, h, kbps);
    };
  }
};

// The spare reads it once when it is in place, and a take once more.
struct FakeClock {
  std::shared_ptr<std::atomic<std::int64_t>> seconds = std::make_shared<std::atomic<std::int64_t>>(0);
  std::shared_ptr<std::atomic<int>> reads = std::make_shared<std::atomic<int>>(0);
  tuvra::MonotonicClock fn() {
    return [s = seconds, r = reads] {
      ++*r;
      return tuvra::SteadyTime{} + std::chrono::seconds(s->load());
    };
  }
};

TEST(SpareEncoder, AStartWaitsForTheSpareOfItsSizeInsteadOfMakingItsOwn) {
  CountingMaker maker;
  tuvra::SpareEncoder spare({maker.maker(), tuvra::kSpareEncoderLifetime, tuvra::steady_clock_source()});
  spare.prepare(64, 48, 2000);
  // The take runs on its own thread because the spare's build from prepare is still held at the
  // closed gate. The count of 1 after the gate opens shows the take waited for that build instead
  // of starting its own.
  auto taking = std::async(std::launch::async, [&] { return spare.take_or_make(64, 48, 2000); });
  maker.gate->open();
  auto taken = taking.get();
  ASSERT_TRUE(taken) << taken.error();
  EXPECT_EQ(taken->width(), 64u);
  EXPECT_EQ(taken->bitrate_kbps(), 2000u);
  EXPECT_EQ(maker.made->load(), 1);

  // The spare was used up by the first take, so this take builds again, and the count goes to 2.
  auto next = spare.take_or_make(64, 48, 2000);
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(maker.made->load(), 2) << "a spare serves one start";
}

TEST(SpareEncoder, AnotherSizeOrRateOrAnOldSpareGetsANewEncoder) {
  struct Case {
    const char* what;
    std::uint32_t width, height, kbps;
    std::int64_t seconds_later;
  };
  const Case cases[] = {
      {"another size", 80, 48, 2000, 0},
      {"another rate", 64, 48, 1000, 0},
      {"a spare at the end of its lifetime", 64, 48, 2000, 120},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CountingMaker maker;
    maker.gate->open();
    FakeClock clock;
    tuvra::SpareEncoder spare({maker.maker(), 120s, clock.fn()});
    spare.prepare(64, 48, 2000);
    // The gate is already open, so prepare's build finishes at once, and the first clock read
    // marks the spare as in place. The assert below checks that the take's own read has not
    // happened yet.
    tuvra::test::eventually([&] { return clock.reads->load() > 0; }, tuvra::test::kPatience, 1ms);
    ASSERT_EQ(clock.reads->load(), 1) << "the spare was never put in place";
    *clock.seconds += c.seconds_later;
    auto taken = spare.take_or_make(c.width, c.height, c.kbps);
    ASSERT_TRUE(taken) << taken.error();
    EXPECT_EQ(taken->width(), c.width);
    EXPECT_EQ(taken->bitrate_kbps(), c.kbps);
    EXPECT_EQ(maker.made->load(), 2);
    // The spare that did not fit is gone, not kept for a later start.
    ASSERT_TRUE(spare.take_or_make(64, 48, 2000));
    EXPECT_EQ(maker.made->load(), 3);
  }
}

}  // namespace
