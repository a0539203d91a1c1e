// The input a monitor switch asks for: the old monitor's controller leaves
// the session's slot, and a controller for the new rectangle is made off the
// streaming loop's thread and put in, with the session's pause, whenever it
// is ready and still wanted; never a controller for a rectangle the video
// does not show.
#include <gtest/gtest.h>

#include <future>

#include "input/controller.hpp"
#include "session/monitor_switch.hpp"
#include "support/door.hpp"
#include "support/patience.hpp"
#include "support/recording_engine.hpp"
#include "support/recording_logger.hpp"

namespace tuvra {
namespace {

using namespace std::chrono_literals;
using test::eventually;

// Makes controllers over recording engines; a width in `held` keeps its
// maker waiting until the test lets it go, as a slow X server would.
struct Factory {
  std::mutex mutex;
  std::vector<std::shared_ptr<test::RecordingEngine::Shared>> engines;
  std::optional<std::string> fail;
  std::uint32_t held = 0;
  test::HeldDoor release;

  InputControllerFactory make() {
    return [this, door = release.shared()](
               std::int32_t x, std::int32_t y, std::uint32_t w,
               std::uint32_t h) -> std::expected<std::shared_ptr<InputController>, std::string> {
      if (w == held) door->wait_here();
      std::lock_guard lock(mutex);
      if (fail) return std::unexpected(*fail);
      engines.push_back(std::make_shared<test::RecordingEngine::Shared>());
      return InputController::with_engine(std::make_unique<test::RecordingEngine>(engines.back()),
                                          ScreenRect{x, y, w, h}, false);
    };
  }
  std::size_t made() {
    std::lock_guard lock(mutex);
    return engines.size();
  }
  bool dropped(std::size_t i) {
    std::lock_guard lock(mutex);
    std::lock_guard engine_lock(engines.at(i)->mutex);
    return engines.at(i)->dropped;
  }
};

class InputRebuild : public ::testing::Test {
 protected:
  void SetUp() override { state->lock_blocking()->controller = *factory.make()(0, 0, 64, 48); }
  RebuildInput rebuild() { return rebuild_input_for(state, factory.make(), stop.get_token()); }
  // Read under one hold of the slot, which a switch empties before it fills
  // it again: an empty slot has the empty rectangle.
  ScreenRect slot_rect() {
    auto slot = state->lock_blocking();
    return slot->controller ? slot->controller->rect() : ScreenRect{};
  }
  bool slot_empty() { return !state->lock_blocking()->controller; }

  std::shared_ptr<InputControllerState> state = std::make_shared<InputControllerState>();
  Factory factory;
  std::stop_source stop;
};

TEST_F(InputRebuild, TheNewControllerReplacesTheOldOneAndTakesTheSessionsPause) {
  state->lock_blocking()->paused = true;
  rebuild()(800, 40, 1024, 768);
  ASSERT_TRUE(eventually([&] { return slot_rect().width == 1024; }));
  {
    auto slot = state->lock_blocking();
    EXPECT_TRUE(slot->paused);
    EXPECT_TRUE(slot->controller->paused()) << "a monitor switch lifted the person's pause";
    EXPECT_EQ(slot->controller->rect().x_offset, 800);
  }
  EXPECT_TRUE(eventually([&] { return factory.dropped(0); })) << "the old controller was kept";
}

// The X server or the helper is slow: the old monitor's controller leaves at
// once, and the new one arrives however long it takes to make.
TEST_F(InputRebuild, TheOldControllerLeavesAtOnceAndASlowNewOneStillArrives) {
  factory.held = 1024;
  rebuild()(800, 40, 1024, 768);
  ASSERT_TRUE(eventually([&] { return slot_empty() && factory.dropped(0); }))
      << "the controller of the monitor the video left stayed in";
  factory.release->open();
  EXPECT_TRUE(eventually([&] { return slot_rect().x_offset == 800; }));
}

// A session that stopped while the controller was made gets none.
TEST_F(InputRebuild, AStoppedSessionGetsNoController) {
  factory.held = 1024;
  rebuild()(800, 40, 1024, 768);
  ASSERT_TRUE(eventually([&] { return factory.dropped(0); }));
  stop.request_stop();
  factory.release->open();
  ASSERT_TRUE(eventually([&] { return factory.made() == 2 && factory.dropped(1); }))
      << "the controller made for the switch was not dropped";
  EXPECT_TRUE(slot_empty());
}

// Two quick switches: the controller of the first may be made last; the
// second monitor's stays.
TEST_F(InputRebuild, AnEarlierSwitchFinishingLastDoesNotWin) {
  factory.held = 100;
  auto ask = rebuild();
  ask(0, 0, 100, 100);
  ASSERT_TRUE(eventually([&] { return factory.release->arrived() == 1; }));
  ask(100, 0, 200, 100);
  ASSERT_TRUE(eventually([&] { return slot_rect().width == 200; }));
  factory.release->open();
  ASSERT_TRUE(eventually([&] { return factory.made() == 3 && factory.dropped(2); }));
  EXPECT_EQ(slot_rect().width, 200u);
}

TEST_F(InputRebuild, AControllerThatCannotBeMadeLeavesTheSlotEmpty) {
  auto& logger = test::RecordingLogger::install();
  factory.fail = "XTest unavailable";
  rebuild()(800, 40, 1024, 768);
  ASSERT_TRUE(eventually([&] { return !logger.lines().empty(); }));
  EXPECT_EQ(logger.lines(),
            std::vector<std::string>{"WARN tuvra_sharer: [streaming_loop] InputController re-init failed: "
                                     "XTest unavailable"});
  EXPECT_TRUE(slot_empty()) << "the old monitor's controller stayed for the new monitor's video";
  EXPECT_TRUE(factory.dropped(0));
}

// The loop asks while the slot is held, however long: the question returns
// at once and the input follows the video when the slot is free.
TEST_F(InputRebuild, AskingNeverWaitsForTheSlot) {
  auto held = state->lock_blocking();
  auto ask = rebuild();
  auto asked = std::async(std::launch::async, [&] { ask(800, 40, 1024, 768); });
  EXPECT_EQ(asked.wait_for(test::kPatience), std::future_status::ready)
      << "the loop waited for the input slot";
  held.unlock();
  EXPECT_TRUE(eventually([&] { return slot_rect().width == 1024; }));
}

}  // namespace
}  // namespace tuvra
