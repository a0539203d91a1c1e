// ctest-timeout: 300
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "input/controller.hpp"
#include "input/task.hpp"
#include "support/x11_probe.hpp"
#include "support/xvfb.hpp"

using tuvra::Button;
using tuvra::InputCommand;
using tuvra::InputController;
using tuvra::InputEvent;

namespace {

// text is optional: with std::nullopt only the key code is sent, as the layout-change test does.
InputCommand key(std::string code, std::optional<std::string> text, bool pressed) {
  return InputCommand::apply(InputEvent::Key{std::move(code), std::move(text), pressed});
}

// EXPECT, not ASSERT, so a failing command is reported with its JSON and the rest are still
// applied.
void apply_all(InputController& c, const std::vector<InputCommand>& commands) {
  for (const auto& command : commands) {
    auto r = c.apply(command);
    EXPECT_TRUE(r.has_value()) << tuvra::to_json(command).dump() << ": " << r.error();
  }
}

// What a technician on a Turkish layout sends for "aZ{ğ€".
std::vector<InputCommand> typing_aZ_brace_gbreve_euro() {
  // Each key carries the text it should produce, which is not always what its code types on the
  // server's layout: BracketLeft types "[" on us, yet "ğ" must arrive; "{" is pressed with both
  // AltRight and ControlLeft held and must still arrive as "{".
  return {
      key("KeyA", "a", true),
      key("KeyA", "a", false),
      key("ShiftLeft", "Shift", true),
      key("KeyZ", "Z", true),
      key("KeyZ", "Z", false),
      key("ShiftLeft", "Shift", false),
      key("AltRight", "AltGraph", true),
      key("ControlLeft", "Control", true),
      key("Digit7", "{", true),
      key("Digit7", "{", false),
      key("ControlLeft", "Control", false),
      key("AltRight", "AltGraph", false),
      key("BracketLeft", "ğ", true),
      key("BracketLeft", "ğ", false),
      key("AltRight", "AltGraph", true),
      key("KeyE", "€", true),
      key("KeyE", "€", false),
      key("AltRight", "AltGraph", false),
  };
}

// The 3200x1200 screen holds a 1920x1080 monitor and a 1280x1024 one beside it: 1920 + 1280 =
// 3200.
class X11Input : public ::testing::Test {
 protected:
  void SetUp() override {
    xvfb_ = std::make_unique<tuvra::test::Xvfb>(
        tuvra::test::Xvfb::Options{.width = 3200, .height = 1200, .depth = 24, .extra_args = {}});
    xvfb_->export_display();
    tuvra::set_input_controller_defaults({});
  }
  // On failure the EXPECT records the error and nullptr is returned, so each test's ASSERT_TRUE
  // stops it.
  std::shared_ptr<InputController> controller(tuvra::ScreenRect rect = {0, 0, 1920, 1080}) {
    auto c = InputController::new_local(rect.x_offset, rect.y_offset, rect.width, rect.height);
    EXPECT_TRUE(c.has_value()) << c.error();
    return c ? *c : nullptr;
  }
  std::unique_ptr<tuvra::test::Xvfb> xvfb_;
};

TEST_F(X11Input, TextArrivesExactlyUnderEveryLayoutAndWithCapsLock) {
  struct Case {
    const char* layout;
    bool caps_lock;
  };
  for (const Case& c : {Case{"us", false}, Case{"de", false}, Case{"us", true}, Case{"de", true}}) {
    // Replaces xvfb_ with a new server and exports its display, so each case starts without the
    // previous case's layout or Caps Lock state.
    SetUp();  // a fresh server per case
    ASSERT_EQ(xvfb_->run(std::string("setxkbmap ") + c.layout), 0);
    if (c.caps_lock) {
      ASSERT_EQ(xvfb_->run("xdotool key Caps_Lock"), 0);
    }
    tuvra::test::ProbeWindow probe(xvfb_->display());
    auto input = controller();
    ASSERT_TRUE(input);
    apply_all(*input, typing_aZ_brace_gbreve_euro());
    // With Caps Lock on, "a" must still arrive lowercase: the text decides, not the lock state.
    EXPECT_EQ(probe.wait_for_text(5), "aZ{ğ€")
        << "layout " << c.layout << (c.caps_lock ? " with Caps Lock" : "");
    // The same again: spare keycodes are reused, not remapped under a client.
    apply_all(*input, typing_aZ_brace_gbreve_euro());
    // The probe's text accumulates, so the second pass doubles it; an empty keys_down means every
    // press had its release.
    EXPECT_EQ(probe.wait_for_text(10), "aZ{ğ€aZ{ğ€") << c.layout;
    EXPECT_EQ(probe.keys_down(), std::vector<int>{}) << c.layout;
  }
}

TEST_F(X11Input, ReleaseAllAndDropLeaveNothingHeld) {
  tuvra::test::ProbeWindow probe(xvfb_->display());
  auto input = controller();
  ASSERT_TRUE(input);
  const std::vector<InputCommand> hold = {
      key("ControlLeft", "Control", true),
      key("ShiftRight", "Shift", true),
      key("KeyQ", "Q", true),
      key("Escape", "Escape", true),
      key("MetaLeft", "Meta", true),
      InputCommand::apply(InputEvent::MouseButton{Button::Left, true}),
      InputCommand::apply(InputEvent::MouseButton{Button::Middle, true}),
  };
  apply_all(*input, hold);
  EXPECT_EQ(probe.keys_down().size(), 5u);
  EXPECT_EQ(probe.buttons_down(), (std::vector<int>{1, 2}));
  // One release_all lets go of all five keys and both buttons: left is X button 1, middle 2.
  ASSERT_TRUE(input->apply(InputCommand::release_all()).has_value());
  EXPECT_EQ(probe.keys_down(), std::vector<int>{});
  EXPECT_EQ(probe.buttons_down(), std::vector<int>{});

  apply_all(*input, hold);
  EXPECT_EQ(probe.keys_down().size(), 5u);
  // Dropping the only reference destroys the controller, and that alone must release what is held.
  input.reset();
  EXPECT_EQ(probe.keys_down(), std::vector<int>{});
  EXPECT_EQ(probe.buttons_down(), std::vector<int>{});
}

TEST_F(X11Input, KeyUpReleasesTheKeycodePressedEvenAfterALayoutChange) {
  tuvra::test::ProbeWindow probe(xvfb_->display());
  ASSERT_EQ(xvfb_->run("setxkbmap us"), 0);
  auto input = controller();
  ASSERT_TRUE(input);
  // With no text the key code alone decides: KeyZ on us types "z".
  apply_all(*input, {key("KeyZ", std::nullopt, true)});
  EXPECT_EQ(probe.wait_for_text(1), "z");
  auto down = probe.keys_down();
  ASSERT_EQ(down.size(), 1u);
  // On the German layout "z" sits on another key.
  ASSERT_EQ(xvfb_->run("setxkbmap de"), 0);
  // The release must use the keycode recorded at the press; looking KeyZ up again under de would
  // find another keycode and leave the first one down.
  apply_all(*input, {key("KeyZ", std::nullopt, false)});
  EXPECT_EQ(probe.keys_down(), std::vector<int>{}) << "keycode " << down[0] << " stayed down";
}

TEST_F(X11Input, PointerLandsOnTheSecondMonitorAndButtonsAndWheelArrive) {
  xvfb_->add_monitor("left", 1920, 1080, 0, 0);
  xvfb_->add_monitor("right", 1280, 1024, 1920, 0);
  tuvra::test::ProbeWindow probe(xvfb_->display());
  // Fractions are of this 1280x1024 rectangle at 1920, 0: 0.5, 0.5 goes to 1920 + 640 = 2560 and
  // 512; 1.0 clamps to the last pixel, 1920 + 1280 - 1 = 3199 and 1023; -1 and 2 clamp to 1920 and
  // 1023.
  auto input = controller({1920, 0, 1280, 1024});
  ASSERT_TRUE(input);
  struct Move {
    double x, y;
    std::pair<int, int> root;
  };
  for (const Move& m :
       {Move{0.5, 0.5, {2560, 512}}, Move{1.0, 1.0, {3199, 1023}}, Move{-1, 2, {1920, 1023}}}) {
    ASSERT_TRUE(input->apply(InputCommand::apply(InputEvent::MouseMove{m.x, m.y})).has_value());
    EXPECT_EQ(probe.pointer(), m.root) << m.x << "," << m.y;
  }
  // A notch is 120: dy 240 gives two down (button 5), dy -130 one up (4) and dx -120 one left (6);
  // the vertical notches come before the horizontal one.
  apply_all(*input, {
                        InputCommand::apply(InputEvent::MouseButton{Button::Right, true}),
                        InputCommand::apply(InputEvent::MouseButton{Button::Right, false}),
                        InputCommand::apply(InputEvent::Scroll{0, 240}),
                        InputCommand::apply(InputEvent::Scroll{-120, -130}),
                    });
  // Right, two notches down, one up, one left.
  EXPECT_EQ(probe.wait_for_buttons(5), (std::vector<int>{3, 5, 5, 4, 6}));
}

TEST_F(X11Input, DataChannelMessagesThroughTheInputTaskReachTheDisplay) {
  tuvra::test::ProbeWindow probe(xvfb_->display());
  auto state = std::make_shared<tuvra::InputControllerState>();
  (*state->try_lock())->controller = controller({0, 0, 1920, 1080});
  auto [tx, rx] = rt::channel<InputCommand>(tuvra::kInputQueueCapacity);
  // Messages are parsed and queued as the data channel would; both the object form and the array
  // form of a key event are accepted.
  for (const char* message : {
           R"({"kind":"mouse-move","x":0.25,"y":0.5})",
           R"({"kind":"mouse-button","button":"left","pressed":true})",
           R"({"kind":"mouse-button","button":"left","pressed":false})",
           R"({"kind":"scroll","dx":0,"dy":-120})",
           R"({"kind":"key","code":"KeyH","key":"h","pressed":true})",
           R"({"kind":"key","code":"KeyH","key":"h","pressed":false})",
           R"(["key","Digit1","!",true])",
           R"({"kind":"key","code":"Digit1","key":"!","pressed":false})",
           R"({"kind":"key","code":"ShiftLeft","key":"Shift","pressed":true})",
       }) {
    auto event = tuvra::parse_input_event(message);
    ASSERT_TRUE(event.has_value()) << message << ": " << event.error();
    ASSERT_TRUE(tx.try_send(InputCommand::apply(*event)).has_value());
  }
  ASSERT_TRUE(tx.try_send(InputCommand::release_all()).has_value());  // the channel closed
  { auto closing = std::move(tx); }
  // input_task runs on this thread; dropping tx in the block above is what lets it end after
  // draining the queue, so block_on returns.
  rt::block_on(tuvra::input_task(std::move(rx), state));

  EXPECT_EQ(probe.pointer(), (std::pair<int, int>{480, 540}));
  // The left click is 1, and the scroll of dy -120 is one notch up, 4.
  EXPECT_EQ(probe.wait_for_buttons(2), (std::vector<int>{1, 4}));
  // Digit1 carries "!" and no Shift is held, so the text, not the key, decides what is typed.
  EXPECT_EQ(probe.wait_for_text(2), "h!");
  EXPECT_EQ(probe.keys_down(), std::vector<int>{}) << "the release-all let go of Shift";
}

TEST_F(X11Input, ALostServerGivesErrorsAndNeverEndsTheProcess) {
  auto input = controller();
  ASSERT_TRUE(input);
  apply_all(*input, {key("ShiftLeft", "Shift", true)});
  // The server goes while Shift is held; later calls must come back as errors, and release_all and
  // the reset must return normally rather than end the process.
  xvfb_.reset();
  auto r = input->apply(key("KeyA", "a", true));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "connection to the X server lost");
  EXPECT_FALSE(input->apply(InputCommand::apply(InputEvent::MouseMove{0.5, 0.5})).has_value());
  input->release_all();
  input.reset();
  // The lost server's display number is free again, and another test's X
  // server may take it at once: a new controller is tried on a display that
  // no test's server takes.
  ::setenv("DISPLAY", ":4999", 1);
  auto none = InputController::new_local(0, 0, 10, 10);
  ASSERT_FALSE(none.has_value());
  EXPECT_NE(none.error().find("cannot open X display"), std::string::npos) << none.error();
}

}  // namespace
