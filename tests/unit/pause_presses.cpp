#include <gtest/gtest.h>

#include <future>

#include "input/controller.hpp"
#include "input/pause_hotkeys.hpp"
#include "support/door.hpp"
#include "support/fake_app.hpp"
#include "support/patience.hpp"
#include "support/recording_engine.hpp"
#include "support/recording_logger.hpp"

using tuvra::InputCommand;
using tuvra::InputEvent;
using tuvra::test::kPatience;

namespace {

// A session's input whose controller holds the left button, and whose
// release of it waits at a door, as a helper that stopped reading makes it.
class PausePresses : public ::testing::Test {
 protected:
  void SetUp() override {
    logger_ = &tuvra::test::RecordingLogger::install();
    rec_->hold_on = "button Left up";
    rec_->hold_at = door_;
    controller_ = tuvra::InputController::with_engine(std::make_unique<tuvra::test::RecordingEngine>(rec_),
                                                      {0, 0, 100, 100}, false);
    ASSERT_TRUE(controller_->apply(InputCommand::apply(InputEvent::MouseButton{tuvra::Button::Left, true})));
    state_->lock_blocking()->controller = controller_;
  }

  std::vector<bool> paused_events() const {
    std::vector<bool> out;
    for (const auto& e : app_->events_named(tuvra::kInputPausedChanged))
      out.push_back(e.payload.at("paused"));
    return out;
  }
  std::vector<std::string> hotkey_lines() const {
    auto lines = logger_->lines();
    std::erase_if(lines, [](const std::string& l) { return !l.starts_with("INFO tuvra_sharer::hotkey"); });
    return lines;
  }
  int keymap_restores() const {
    std::lock_guard lock(rec_->mutex);
    return rec_->restores;
  }

  std::shared_ptr<tuvra::test::FakeApp> app_ = std::make_shared<tuvra::test::FakeApp>();
  std::shared_ptr<tuvra::InputControllerState> state_ = std::make_shared<tuvra::InputControllerState>();
  std::shared_ptr<tuvra::test::RecordingEngine::Shared> rec_ =
      std::make_shared<tuvra::test::RecordingEngine::Shared>();
  std::shared_ptr<tuvra::test::Door> door_ = std::make_shared<tuvra::test::Door>();
  std::shared_ptr<tuvra::InputController> controller_;
  tuvra::test::RecordingLogger* logger_ = nullptr;
};

// Two quick presses, of both shortcuts, while the helper is slow to let go
// of what the first one releases: the banner shows the pause and then the
// resume at once and in that order, and the input is taken again.
TEST_F(PausePresses, QuickPressesShowInTheirOrderWhileTheReleaseIsHeld) {
  tuvra::test::HeldDoor release(door_);
  auto hotkeys = tuvra::PauseHotkeys::for_session(app_, state_, kPatience);
  // As the shortcut thread calls them: one press right after the other.
  hotkeys->press_handler("Ctrl+Alt+P")(tuvra::platform::ShortcutEvent::Pressed);
  hotkeys->press_handler("Ctrl+Alt+Pause")(tuvra::platform::ShortcutEvent::Pressed);

  ASSERT_TRUE(app_->wait_for(tuvra::kInputPausedChanged, 2)) << "a press waited for the held release";
  EXPECT_EQ(paused_events(), (std::vector<bool>{true, false}));
  EXPECT_EQ(hotkey_lines(), (std::vector<std::string>{
                                "INFO tuvra_sharer::hotkey: input paused: true (Ctrl+Alt+P)",
                                "INFO tuvra_sharer::hotkey: input paused: false (Ctrl+Alt+Pause)",
                            }));
  release->open();
  EXPECT_TRUE(tuvra::test::eventually([&] { return keymap_restores() == 1; }))
      << "the pause released nothing";
  EXPECT_FALSE(controller_->paused()) << "the resume was undone by the pause's late release";
  EXPECT_FALSE(state_->lock_blocking()->paused);
}

// A helper that never answers: the banner shows the pause at once, the
// controller takes no more commands, and the press stops waiting for the
// release at its limit, while the release itself goes on.
TEST_F(PausePresses, AHungReleaseHoldsNeitherTheBannerNorThePress) {
  auto pressed = std::async(std::launch::async, [&] {
    rt::block_on(tuvra::on_pause_hotkey(app_, state_, "Ctrl+Alt+Pause", std::chrono::milliseconds(1)));
  });
  tuvra::test::HeldDoor release(door_);
  EXPECT_EQ(pressed.wait_for(kPatience), std::future_status::ready)
      << "the press waited for the hung release past its limit";
  EXPECT_EQ(paused_events(), std::vector<bool>{true});
  EXPECT_TRUE(controller_->paused());
  EXPECT_TRUE(tuvra::test::eventually([&] { return release->arrived() == 1; }))
      << "the release never started";
}

}  // namespace
