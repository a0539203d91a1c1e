// ctest-timeout: 300
#include "input/pause_hotkeys.hpp"

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <cstdlib>

#include "input/controller.hpp"
#include "support/fake_app.hpp"
#include "support/patience.hpp"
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
  void TearDown() override { tuvra::unregister_pause_hotkeys(); }
  std::shared_ptr<tuvra::PauseHotkeys> registered_for(std::shared_ptr<tuvra::InputControllerState> state) {
    auto hotkeys = tuvra::PauseHotkeys::for_session(app_, state, tuvra::test::kPatience);
    auto registered = hotkeys->register_keys();
    EXPECT_TRUE(registered) << registered.error();
    return hotkeys;
  }
  static std::shared_ptr<tuvra::InputControllerState> with_controller(
      std::shared_ptr<tuvra::test::RecordingEngine::Shared> rec) {
    auto state = std::make_shared<tuvra::InputControllerState>();
    state->lock_blocking()->controller = tuvra::InputController::with_engine(
        std::make_unique<tuvra::test::RecordingEngine>(rec), {0, 0, 100, 100}, false);
    return state;
  }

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
  auto first = registered_for(state_);
  // Registering again, as a second session does, is no error.
  auto hotkeys = registered_for(state_);

  {
    auto guard = state_->try_lock();
    ASSERT_TRUE(
        (*guard)->controller->apply(InputCommand::apply(InputEvent::MouseButton{tuvra::Button::Left, true})));
  }
  press(kCtrlAltP);
  ASSERT_TRUE(app_->wait_for(tuvra::kInputPausedChanged, 1));
  EXPECT_EQ(app_->events_named(tuvra::kInputPausedChanged)[0].payload.dump(), R"({"paused":true})");
  EXPECT_TRUE(rec_->trace_when([](const auto& trace) { return trace.back() == "button Left up"; }))
      << "pausing releases held input";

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
  auto hotkeys = registered_for(state_);
  {
    // Held empty, the state makes both presses wait for it.
    auto guard = state_->try_lock();
    ASSERT_TRUE(guard.has_value());
    tuvra::take_controller(**guard);
    press(kCtrlAltP);
    press(kCtrlAltPause);
    ASSERT_TRUE(tuvra::test::eventually([&] { return state_->waiting() == 2; }))
        << "the presses did not come";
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
  auto result = tuvra::PauseHotkeys::for_session(app_, state_, tuvra::test::kPatience)->register_keys();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "failed to register Ctrl+Alt+Pause: BadAccess in GrabKey");
  // Ctrl+Alt+P was not tried, so it is still free for others.
  EXPECT_TRUE(other.grab("p"));
}

TEST_F(PauseHotkeys, UnregisteringFreesBothCombinations) {
  auto hotkeys = registered_for(state_);
  OtherClient other(xvfb_.display());
  EXPECT_FALSE(other.grab("Pause"));
  EXPECT_FALSE(other.grab("p"));
  hotkeys->end();
  hotkeys->end();  // harmless when nothing is registered
  EXPECT_TRUE(other.grab("Pause"));
  EXPECT_TRUE(other.grab("p"));
}

// Each registration is its session's: a newer session's registration takes
// the keys, ending the older one leaves them, and a press reaches only the
// newer session's input.
TEST_F(PauseHotkeys, EndingAnOlderSessionsRegistrationLeavesTheNewerOnesKeys) {
  auto older_rec = std::make_shared<tuvra::test::RecordingEngine::Shared>();
  auto older_state = with_controller(older_rec);
  auto older = registered_for(older_state);
  auto newer = registered_for(state_);
  older->end();
  OtherClient other(xvfb_.display());
  EXPECT_FALSE(other.grab("Pause")) << "the older session's end freed the newer session's keys";
  EXPECT_FALSE(other.grab("p"));
  press(kCtrlAltP);
  ASSERT_TRUE(app_->wait_for(tuvra::kInputPausedChanged, 1));
  EXPECT_TRUE(state_->lock_blocking()->paused);
  EXPECT_FALSE(older_state->lock_blocking()->paused) << "the press reached the older session";
  EXPECT_FALSE(older_state->lock_blocking()->controller->paused());
}

// A registration that overran its limit finishes after its session ended
// it: it takes nothing, and the keys stay free for the desktop.
TEST_F(PauseHotkeys, ARegistrationFinishingAfterItsSessionEndedTakesNothing) {
  auto late = tuvra::PauseHotkeys::for_session(app_, state_, tuvra::test::kPatience);
  late->end();
  auto registered = late->register_keys();
  ASSERT_FALSE(registered);
  EXPECT_EQ(registered.error(), tuvra::kHotkeysEnded);
  OtherClient other(xvfb_.display());
  EXPECT_TRUE(other.grab("Pause")) << "the late registration took Ctrl+Alt+Pause";
  EXPECT_TRUE(other.grab("p"));
}

// A dropped registration lets the keys go by itself.
TEST_F(PauseHotkeys, DroppingARegistrationLetsTheKeysGo) {
  registered_for(state_).reset();
  OtherClient other(xvfb_.display());
  // Both go in one job, one after the other.
  EXPECT_TRUE(tuvra::test::eventually([&] { return other.grab("Pause") && other.grab("p"); }));
}

}  // namespace
