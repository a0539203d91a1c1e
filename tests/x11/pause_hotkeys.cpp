// ctest-timeout: 300
#include "input/pause_hotkeys.hpp"

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <cstdlib>

#include "input/controller.hpp"
#include "support/fake_app.hpp"
#include "support/recording_engine.hpp"
#include "support/recording_logger.hpp"
#include "support/xvfb.hpp"

using tuvra::InputCommand;
using tuvra::InputEvent;

namespace {

// Another client of the display, holding key grabs of its own.
class OtherClient {
 public:
  explicit OtherClient(const std::string& display) : c_(xcb_connect(display.c_str(), nullptr)) {
    root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
  }
  ~OtherClient() { xcb_disconnect(c_); }
  // True when the grab of keysym's key with Control+Alt (Mod1) succeeded.
  bool grab(const std::string& keysym_name) {
    xcb_keycode_t code = keycode(keysym_name);
    xcb_generic_error_t* e =
        xcb_request_check(c_, xcb_grab_key_checked(c_, 0, root_, XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1, code,
                                                   XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
    std::free(e);
    return e == nullptr;
  }

 private:
  xcb_keycode_t keycode(const std::string& name) {
    // Pause and p on the default map.
    return name == "Pause" ? 127 : 33;
  }
  xcb_connection_t* c_;
  xcb_window_t root_;
};

class PauseHotkeys : public ::testing::Test {
 protected:
  void SetUp() override {
    xvfb_.export_display();
    logger_ = &tuvra::test::RecordingLogger::install();
    auto guard = state_->try_lock();
    (*guard)->controller = tuvra::InputController::with_engine(
        std::make_unique<tuvra::test::RecordingEngine>(rec_), {0, 0, 100, 100}, false);
  }
  void TearDown() override { tuvra::unregister_pause_hotkeys(app_); }

  void press(const std::string& keys) { ASSERT_EQ(xvfb_.run("xdotool " + keys), 0) << keys; }
  std::vector<bool> paused_events() const {
    std::vector<bool> out;
    for (const auto& e : app_->events_named(tuvra::kInputPausedChanged))
      out.push_back(e.payload.at("paused"));
    return out;
  }

  tuvra::test::Xvfb xvfb_;
  std::shared_ptr<tuvra::test::FakeApp> app_ = std::make_shared<tuvra::test::FakeApp>();
  std::shared_ptr<tuvra::InputControllerState> state_ = std::make_shared<tuvra::InputControllerState>();
  std::shared_ptr<tuvra::test::RecordingEngine::Shared> rec_ =
      std::make_shared<tuvra::test::RecordingEngine::Shared>();
  tuvra::test::RecordingLogger* logger_ = nullptr;
};

constexpr const char* kCtrlAltP = "keydown Control_L keydown Alt_L key p keyup Alt_L keyup Control_L";
constexpr const char* kCtrlAltPause = "keydown Control_L keydown Alt_L key Pause keyup Alt_L keyup Control_L";

TEST_F(PauseHotkeys, EachPressTogglesOnceAlsoWhenHeldAndWithNumLock) {
  ASSERT_TRUE(tuvra::register_pause_hotkeys(app_, state_).has_value());
  // Registering again, as a second session does, is no error.
  ASSERT_TRUE(tuvra::register_pause_hotkeys(app_, state_).has_value());

  {
    auto guard = state_->try_lock();
    ASSERT_TRUE(
        (*guard)->controller->apply(InputCommand::apply(InputEvent::MouseButton{tuvra::Button::Left, true})));
  }
  press(kCtrlAltP);
  ASSERT_TRUE(app_->wait_for(tuvra::kInputPausedChanged, 1));
  EXPECT_EQ(app_->events_named(tuvra::kInputPausedChanged)[0].payload.dump(), R"({"paused":true})");
  {
    std::lock_guard lock(rec_->mutex);
    EXPECT_EQ(rec_->trace.back(), "button Left up") << "pausing releases held input";
  }

  // Held down: the repeats of p are no new presses.
  press(
      "keydown Control_L keydown Alt_L keydown p keydown p keydown p keydown p keyup p keyup Alt_L keyup "
      "Control_L");
  press(kCtrlAltPause);
  ASSERT_TRUE(app_->wait_for(tuvra::kInputPausedChanged, 3));

  press("key Num_Lock");
  press(kCtrlAltP);
  press("key Caps_Lock");
  press(kCtrlAltPause);
  ASSERT_TRUE(app_->wait_for(tuvra::kInputPausedChanged, 5));
  EXPECT_EQ(paused_events(), (std::vector<bool>{true, false, true, false, true}));

  auto lines = logger_->lines();
  std::erase_if(lines, [](const std::string& l) { return !l.starts_with("INFO tuvra_sharer::hotkey"); });
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "INFO tuvra_sharer::hotkey: input paused: true (Ctrl+Alt+P)",
                       "INFO tuvra_sharer::hotkey: input paused: false (Ctrl+Alt+P)",
                       "INFO tuvra_sharer::hotkey: input paused: true (Ctrl+Alt+Pause)",
                       "INFO tuvra_sharer::hotkey: input paused: false (Ctrl+Alt+P)",
                       "INFO tuvra_sharer::hotkey: input paused: true (Ctrl+Alt+Pause)",
                   }));
}

TEST_F(PauseHotkeys, PressWithoutAControllerDoesNothing) {
  ASSERT_TRUE(tuvra::register_pause_hotkeys(app_, state_).has_value());
  // Each press's handler holds the state while it runs; counting holders
  // shows when both have started.
  const long idle_holders = state_.use_count();
  {
    // Held empty, the state makes both handlers wait for it.
    auto guard = state_->try_lock();
    ASSERT_TRUE(guard.has_value());
    (*guard)->take();
    press(kCtrlAltP);
    press(kCtrlAltPause);
    ASSERT_TRUE(tuvra::test::eventually([&] { return state_.use_count() == idle_holders + 2; }))
        << "the handlers did not start";
  }
  {
    // The state goes to its waiters in turn, so this comes after both handlers.
    auto guard = state_->lock_blocking();
    EXPECT_FALSE(*guard);
    guard->controller = tuvra::InputController::with_engine(
        std::make_unique<tuvra::test::RecordingEngine>(rec_), {0, 0, 100, 100}, false);
  }
  press(kCtrlAltP);
  ASSERT_TRUE(app_->wait_for(tuvra::kInputPausedChanged, 1));
  EXPECT_EQ(paused_events(), std::vector<bool>{true}) << "the presses without a controller emitted nothing";
}

TEST_F(PauseHotkeys, AGrabHeldByAnotherClientFailsWithTheExactText) {
  OtherClient other(xvfb_.display());
  ASSERT_TRUE(other.grab("Pause"));
  auto result = tuvra::register_pause_hotkeys(app_, state_);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "failed to register Ctrl+Alt+Pause: BadAccess in GrabKey");
  // Ctrl+Alt+P was not tried, so it is still free for others.
  EXPECT_TRUE(other.grab("p"));
}

TEST_F(PauseHotkeys, UnregisteringFreesBothCombinations) {
  ASSERT_TRUE(tuvra::register_pause_hotkeys(app_, state_).has_value());
  OtherClient other(xvfb_.display());
  EXPECT_FALSE(other.grab("Pause"));
  EXPECT_FALSE(other.grab("p"));
  tuvra::unregister_pause_hotkeys(app_);
  tuvra::unregister_pause_hotkeys(app_);  // harmless when nothing is registered
  EXPECT_TRUE(other.grab("Pause"));
  EXPECT_TRUE(other.grab("p"));
}

}  // namespace
