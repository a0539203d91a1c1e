// The input a monitor switch asks for: a controller for the new rectangle,
// made off the streaming loop's thread and put into the session's slot only
// while that slot is still the session's, with the session's pause.
#include <gtest/gtest.h>

#include <future>

#include "input/controller.hpp"
#include "session/bounded_steps.hpp"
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
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();

  InputControllerFactory make() {
    return [this](std::int32_t x, std::int32_t y, std::uint32_t w,
                  std::uint32_t h) -> std::expected<std::shared_ptr<InputController>, std::string> {
      if (w == held) released.wait();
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
  void SetUp() override {
    auto slot = state->lock_blocking();
    slot->controller = *factory.make()(0, 0, 64, 48);
    slot->session = 7;
  }
  RebuildInput rebuild_for(std::uint64_t session) {
    return rebuild_input_for(state, session, factory.make(), stop.get_token(), 5s);
  }
  ScreenRect slot_rect() { return state->lock_blocking()->controller->rect(); }

  std::shared_ptr<InputControllerState> state = std::make_shared<InputControllerState>();
  Factory factory;
  std::stop_source stop;
};

TEST_F(InputRebuild, TheNewControllerReplacesTheOldOneAndTakesTheSessionsPause) {
  state->lock_blocking()->paused = true;
  rebuild_for(7)(800, 40, 1024, 768);
  ASSERT_TRUE(eventually([&] { return slot_rect().width == 1024; }));
  {
    auto slot = state->lock_blocking();
    EXPECT_EQ(slot->session, 7u);
    EXPECT_TRUE(slot->paused);
    EXPECT_TRUE(slot->controller->paused()) << "a monitor switch lifted the person's pause";
    EXPECT_EQ(slot->controller->rect().x_offset, 800);
  }
  EXPECT_TRUE(eventually([&] { return factory.dropped(0); })) << "the old controller was kept";
}

// Nothing of a session that ended, or of an older one, reaches the slot.
TEST_F(InputRebuild, NoControllerReachesAnotherSessionsSlotOrOneOfAStoppedSession) {
  struct Case {
    const char* name;
    std::uint64_t session;
    bool stopped;
  };
  for (const Case c : {Case{"another session's slot", 8, false}, Case{"a stopped session", 7, true}}) {
    SCOPED_TRACE(c.name);
    if (c.stopped) stop.request_stop();
    const std::size_t before = factory.made();
    rebuild_for(c.session)(800, 40, 1024, 768);
    ASSERT_TRUE(eventually([&] { return factory.made() == before + 1 && factory.dropped(before); }))
        << "the controller made for the switch was not dropped";
    EXPECT_EQ(slot_rect().width, 64u);
    EXPECT_EQ(state->lock_blocking()->session, 7u);
  }
}

// Two quick switches: the controller of the first may be made last; the
// second monitor's stays.
TEST_F(InputRebuild, AnEarlierSwitchFinishingLastDoesNotWin) {
  factory.held = 100;
  auto rebuild = rebuild_for(7);
  rebuild(0, 0, 100, 100);
  rebuild(100, 0, 200, 100);
  ASSERT_TRUE(eventually([&] { return slot_rect().width == 200; }));
  factory.release.set_value();
  ASSERT_TRUE(eventually([&] { return factory.made() == 3 && factory.dropped(2); }));
  EXPECT_EQ(slot_rect().width, 200u);
}

TEST_F(InputRebuild, AControllerThatCannotBeMadeLeavesTheOldOne) {
  auto& logger = test::RecordingLogger::install();
  factory.fail = "XTest unavailable";
  rebuild_for(7)(800, 40, 1024, 768);
  ASSERT_TRUE(eventually([&] { return !logger.lines().empty(); }));
  EXPECT_EQ(logger.lines(), std::vector<std::string>{
                                "WARN tuvra_sharer: [streaming_loop] InputController re-init failed: "
                                "XTest unavailable"});
  EXPECT_EQ(slot_rect().width, 64u);
}

// The loop asks while an input batch holds the slot: the question returns at
// once and the controller follows when the slot is free.
TEST_F(InputRebuild, AskingNeverWaitsForTheSlot) {
  auto held = state->lock_blocking();
  auto rebuild = rebuild_for(7);
  auto asked = std::async(std::launch::async, [&] { rebuild(800, 40, 1024, 768); });
  EXPECT_EQ(asked.wait_for(test::kPatience), std::future_status::ready) << "the loop waited for the input slot";
  held.unlock();
  EXPECT_TRUE(eventually([&] { return slot_rect().width == 1024; }));
}

}  // namespace
}  // namespace tuvra
