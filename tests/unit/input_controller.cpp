/*
 * Tests InputController over a RecordingEngine that turns each injection into one text line in a
 * shared trace, e.g. "move 960,540" or "key Shift down". The engine can be told to fail chosen
 * lines, slow its releases, or count restores. Harness builds a controller with forwarding off
 * over a screen rectangle; run applies commands and take drains the trace. Between them the cases
 * cover pointer scaling and clamping, wheel notches, key and modifier translation, failures,
 * release order on pause, release-all and drop, the global engine factory, and concurrency with a
 * slow release.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "input/controller.hpp"
#include "log/debug_log.hpp"
#include "support/debug_log_capture.hpp"
#include "support/recording_engine.hpp"

using tuvra::Button;
using tuvra::InputCommand;
using tuvra::InputController;
using tuvra::InputEvent;
using Trace = std::vector<std::string>;

namespace {

// Each helper wraps one event in an apply command; for keys, the optional second argument is the
// character and down/up set pressed.
InputCommand move(double x, double y) { return InputCommand::apply(InputEvent::MouseMove{x, y}); }
InputCommand click(Button b, bool pressed) {
  return InputCommand::apply(InputEvent::MouseButton{b, pressed});
}
InputCommand scroll(double dx, double dy) { return InputCommand::apply(InputEvent::Scroll{dx, dy}); }
InputCommand down(std::string code, std::optional<std::string> key = std::nullopt) {
  return InputCommand::apply(InputEvent::Key{std::move(code), std::move(key), true});
}
InputCommand up(std::string code, std::optional<std::string> key = std::nullopt) {
  return InputCommand::apply(InputEvent::Key{std::move(code), std::move(key), false});
}

struct Harness {
  // The false turns helper forwarding off, as make does in the HelperPipe tests, so every command
  // reaches the recording engine.
  explicit Harness(tuvra::ScreenRect rect = {0, 0, 1920, 1080})
      : controller(
            InputController::with_engine(std::make_unique<tuvra::test::RecordingEngine>(rec), rect, false)) {}

  // Applies every command, expecting success, and answers what was injected.
  Trace run(const std::vector<InputCommand>& commands) {
    for (const auto& c : commands) {
      auto r = controller->apply(c);
      EXPECT_TRUE(r.has_value()) << tuvra::to_json(c).dump() << " failed: " << r.error();
    }
    return take();
  }
  Trace take() {
    std::lock_guard lock(rec->mutex);
    // Exchanging with an empty trace means each take returns only what was injected since the last
    // one.
    return std::exchange(rec->trace, {});
  }

  // rec is declared before controller, so it is built first; the constructor's initializer for
  // controller reads rec and would see a null pointer otherwise.
  std::shared_ptr<tuvra::test::RecordingEngine::Shared> rec =
      std::make_shared<tuvra::test::RecordingEngine::Shared>();
  std::shared_ptr<InputController> controller;
};

TEST(InputController, PointerMovesAreClampedIntoTheMonitor) {
  struct Case {
    tuvra::ScreenRect rect;
    double x, y;
    const char* expected;
  };
  // x and y are fractions of the rectangle, truncated to pixels and clamped inside it. For the
  // {-1920,0,1920,1080} rectangle at 1,1: -1920+1920=0 clamps to -1, and 1080 clamps to 1079. For
  // 1280 wide at 0.99999: 1279.98 truncates to 1279, giving 1920+1279=3199. An empty rectangle
  // always yields its origin.
  const Case cases[] = {
      {{-1920, 0, 1920, 1080}, 0, 0, "move -1920,0"},
      {{-1920, 0, 1920, 1080}, 1, 1, "move -1,1079"},
      {{-1920, 0, 1920, 1080}, 1.5, 0.5, "move -1,540"},
      {{-1920, 0, 1920, 1080}, -0.2, -7, "move -1920,0"},
      {{0, 0, 1920, 1080}, 0.5, 0.5, "move 960,540"},
      {{1920, -200, 1280, 1024}, 0.99999, 0.0001, "move 3199,-200"},
      {{100, 50, 0, 0}, 0.7, 0.7, "move 100,50"},
  };
  for (const auto& c : cases) {
    Harness h(c.rect);
    EXPECT_EQ(h.run({move(c.x, c.y)}), Trace{c.expected}) << c.x << "," << c.y;
  }
}

TEST(InputController, WheelTakesWholeNotchesUpToAHundred) {
  struct Case {
    double dx, dy;
    Trace expected;
  };
  // One notch is 120 units, truncated toward zero and capped at 100. For example 119.99 gives
  // nothing, -250 gives -2, and 30000 gives 100; a zero axis is not injected, and the vertical
  // axis comes before the horizontal.
  const Case cases[] = {
      {0, 100, {}},
      {0, 119.99, {}},
      {0, 240, {"wheel v 2"}},
      {0, -360, {"wheel v -3"}},
      {0, 30000, {"wheel v 100"}},
      {0, -1e308, {"wheel v -100"}},
      {120, 120, {"wheel v 1", "wheel h 1"}},
      {-250, 50, {"wheel h -2"}},
  };
  for (const auto& c : cases) {
    Harness h;
    // Each event runs twice. With 100 per event, a carried remainder would reach 200 and inject a
    // notch on the second one.
    EXPECT_EQ(h.run({scroll(c.dx, c.dy), scroll(c.dx, c.dy)}),
              [&] {
                Trace twice = c.expected;  // no remainder is carried to the next event
                twice.insert(twice.end(), c.expected.begin(), c.expected.end());
                return twice;
              }())
        << c.dx << "," << c.dy;
  }
}

TEST(InputController, KeySequences) {
  struct Case {
    const char* name;
    std::vector<InputCommand> commands;
    Trace expected;
  };
  // A held shift is released before typed text and kept suspended, then pressed again before the
  // next click, wheel or key by code. Control with a letter becomes a Unicode key press rather
  // than text. Right Alt, or left Control and Alt with a symbol, releases the modifiers and sends
  // the character as text, but not when Meta is also down.
  const Case cases[] = {
      {"shift is let go for a typed capital, and its key-ups inject nothing",
       {down("ShiftLeft", "Shift"), down("KeyA", "A"), up("KeyA", "A"), up("ShiftLeft", "Shift")},
       {"key Shift down", "key Shift up", "text A"}},
      {"a suspended shift comes back before the next click",
       {down("ShiftLeft", "Shift"), down("KeyA", "A"), click(Button::Left, true)},
       {"key Shift down", "key Shift up", "text A", "key Shift down", "button Left down"}},
      {"a suspended shift comes back before the wheel and before a key by code",
       {down("ShiftRight", "Shift"), down("KeyB", "B"), scroll(0, 120), down("KeyC", "C"),
        down("ArrowLeft", "ArrowLeft")},
       {"key Shift down", "key Shift up", "text B", "key Shift down", "wheel v 1", "key Shift up", "text C",
        "key Shift down", "key LeftArrow down"}},
      {"control with a letter is a shortcut pressed as the character key",
       {down("ControlLeft", "Control"), down("KeyC", "c"), up("KeyC", "c"), up("ControlLeft", "Control")},
       {"key Control down", "key Unicode('c') down", "key Unicode('c') up", "key Control up"}},
      {"right alt releases left control and its character arrives as text",
       {down("ControlLeft", "Control"), down("AltRight", "AltGraph"), down("Digit7", "{"),
        up("ControlLeft", "Control"), up("Digit7", "{"), up("AltRight", "AltGraph")},
       {"key Control down", "key Control up", "text {"}},
      {"left control and left alt with a symbol is an AltGr character",
       {down("ControlLeft", "Control"), down("AltLeft", "Alt"), down("BracketLeft", "{"),
        up("BracketLeft", "{")},
       {"key Control down", "key Alt down", "key Control up", "key Alt up", "text {"}},
      {"left control and left alt with a letter is a shortcut",
       {down("ControlLeft", "Control"), down("AltLeft", "Alt"), down("KeyQ", "q")},
       {"key Control down", "key Alt down", "key Unicode('q') down"}},
      {"meta with control and alt is never AltGr",
       {down("ControlLeft"), down("AltLeft"), down("MetaLeft"), down("BracketLeft", "{")},
       {"key Control down", "key Alt down", "key Meta down", "key Unicode('{') down"}},
      {"a blank is a key, not text; Enter is Return",
       {down("Space", " "), up("Space", " "), down("Enter", "Enter"), up("Enter", "Enter")},
       {"key Unicode(' ') down", "key Unicode(' ') up", "key Return down", "key Return up"}},
      {"auto-repeat types again; the one key-up injects nothing",
       {down("KeyA", "a"), down("KeyA", "a"), down("KeyA", "a"), up("KeyA", "a")},
       {"text a", "text a", "text a"}},
      {"a key-up releases what its key-down pressed",
       {down("ControlLeft"), down("ShiftLeft"), down("Digit1", "!"), up("ShiftLeft"), up("Digit1", "1")},
       {"key Control down", "key Shift down", "key Unicode('!') down", "key Shift up",
        "key Unicode('!') up"}},
      {"a key-up never pressed still resolves",
       {up("KeyZ"), up("Escape", "Escape")},
       {"key Unicode('z') up", "key Escape up"}},
      {"caps lock, a named key, passes through",
       {down("CapsLock", "CapsLock"), up("CapsLock", "CapsLock"), down("KeyA", "A")},
       {"key CapsLock down", "key CapsLock up", "text A"}},
      // Ctrl+Alt+{ suspends both; a click while right Alt is down puts them
      // back; the left Control key-up must still let Control go.
      {"left control cannot stay held while right alt is down",
       {down("ControlLeft"), down("AltLeft"), down("BracketLeft", "{"), down("AltRight"),
        click(Button::Left, true), up("ControlLeft"), down("ControlLeft"), up("ControlLeft")},
       {"key Control down", "key Alt down", "key Control up", "key Alt up", "text {", "key Alt down",
        "key Control down", "button Left down", "key Control up"}},
  };
  for (const auto& c : cases) {
    // A fresh harness per case, so no held or suspended key leaks between cases.
    Harness h;
    EXPECT_EQ(h.run(c.commands), c.expected) << c.name;
  }
}

TEST(InputController, UnknownKeyFailsAndInjectsNothing) {
  Harness h;
  // Unknown codes fail on both key-down and key-up with a message naming the key, and neither
  // reaches the engine.
  auto r = h.controller->apply(down("F13", "F13"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "unknown key: F13");
  r = h.controller->apply(up("Pause", "Pause"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "unknown key: Pause");
  EXPECT_EQ(h.take(), Trace{});
}

TEST(InputController, FailedStepsKeepWhatWasDone) {
  Harness h;
  // failing names trace lines the engine refuses. The refused line is still recorded, which is why
  // "text A" shows up in the next take.
  h.rec->failing = {"text A"};
  h.run({down("ShiftLeft")});
  auto r = h.controller->apply(down("KeyA", "A"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "injected failure: text A");
  // Shift went to the suspended list before the failure: its key-up injects nothing.
  EXPECT_EQ(h.run({up("ShiftLeft")}), (Trace{"key Shift up", "text A"}));

  h.rec->failing = {"button Right down"};
  // Once the right button's press has failed, it is not recorded as held, so release_all has
  // nothing to release.
  EXPECT_FALSE(h.controller->apply(click(Button::Right, true)).has_value());
  h.take();
  h.controller->release_all();
  EXPECT_EQ(h.take(), Trace{}) << "a button whose press failed is not held";
}

TEST(InputController, ReleaseOrderOnPauseReleaseAllAndDrop) {
  Harness h;
  // Held: Right, Shift, Left, Control, x. The pause releases buttons Left then Right, then keys
  // sorted by code: ControlLeft, KeyX, ShiftLeft.
  h.run({click(Button::Right, true), down("ShiftLeft"), click(Button::Left, true), down("ControlLeft"),
         down("KeyX", "x")});
  EXPECT_TRUE(h.controller->toggle_pause());
  // Buttons first, then keys (by code).
  EXPECT_EQ(h.take(), (Trace{"button Left up", "button Right up", "key Control up", "key Unicode('x') up",
                             "key Shift up"}));
  // restores is 1 after the pause and 2 after the release-all applied while paused.
  EXPECT_EQ(h.rec->restores, 1);

  // While paused every event is ignored; a release-all is still applied.
  EXPECT_EQ(h.run({move(0.5, 0.5), click(Button::Left, true), down("KeyA", "a"), scroll(0, 480)}), Trace{});
  EXPECT_EQ(h.run({InputCommand::release_all()}), Trace{});
  EXPECT_EQ(h.rec->restores, 2);
  EXPECT_FALSE(h.controller->toggle_pause());
  EXPECT_EQ(h.take(), Trace{}) << "resuming presses nothing";

  // Right Alt is held here; after the release-all, "[" arrives as plain text with no Alt handling.
  h.run({click(Button::Middle, true), down("AltRight"), down("Digit7", "{"), down("MetaLeft")});
  h.run({InputCommand::release_all()});
  EXPECT_EQ(h.run({down("Digit8", "[")}), Trace{"text ["}) << "right alt is forgotten by a release-all";

  h.run({down("ControlLeft"), click(Button::Left, true)});
  // Destroying the controller releases what is still held, button before key, and marks the engine
  // dropped.
  h.controller.reset();
  EXPECT_EQ(h.take(), (Trace{"button Left up", "key Control up"}));
  EXPECT_TRUE(h.rec->dropped);
}

TEST(InputController, FailedReleaseIsLoggedAndTheOthersStillGo) {
  tuvra::test::DebugLogCapture log;
  {
    Harness h;
    h.run({click(Button::Left, true), down("ControlLeft"), down("AltLeft")});
    // Both failing releases are still attempted, along with Control. Each failure is logged, and
    // none is put back for a later release.
    h.rec->failing = {"button Left up", "key Alt up"};
    h.controller->release_all();
    EXPECT_EQ(h.take(), (Trace{"button Left up", "key Alt up", "key Control up"}));
    h.rec->failing.clear();
    h.controller->release_all();
    EXPECT_EQ(h.take(), Trace{}) << "failed entries are not put back";
  }
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "[input] release of Button(Left) failed: injected failure: button Left up",
                             "[input] release of Key(Alt) failed: injected failure: key Alt up",
                         }));
}

TEST(InputController, CreateUsesTheConfiguredEngineFactory) {
  // The defaults are process-wide, so the test clears them with {} at its end to keep them from
  // reaching other tests.
  tuvra::set_input_controller_defaults(
      {.engine_factory =
           [] {
             return std::expected<std::unique_ptr<tuvra::InputEngine>, std::string>(
                 std::unexpected("no engine here"));
           },
       .helper = {}});
  auto failed = InputController::new_with_helper(0, 0, 10, 10);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "no engine here");

  auto rec = std::make_shared<tuvra::test::RecordingEngine::Shared>();
  tuvra::set_input_controller_defaults(
      {.engine_factory =
           [rec] {
             return std::expected<std::unique_ptr<tuvra::InputEngine>, std::string>(
                 std::make_unique<tuvra::test::RecordingEngine>(rec));
           },
       .helper = {}});
  // The arguments are x, y, width, height: 0.5 of 100 plus the offsets 10 and 20 gives 60,70.
  auto made = InputController::new_local(10, 20, 100, 100);
  ASSERT_TRUE(made.has_value());
  EXPECT_FALSE((*made)->paused());
  EXPECT_FALSE((*made)->helper_connected());
  ASSERT_TRUE((*made)->apply(move(0.5, 0.5)).has_value());
  EXPECT_EQ(rec->trace, Trace{"move 60,70"});
  tuvra::set_input_controller_defaults({});
}

}  // namespace

namespace {

// A caller that stops waiting for a slow release (the teardown, the release
// on a lost connection) leaves it running on a pool thread. Input that comes
// meanwhile waits for it: two threads never share the engine, and the
// release is done before the next command is injected.
TEST(InputController, InputArrivingDuringASlowReleaseWaitsForIt) {
  using namespace std::chrono_literals;
  Harness h;
  h.run({down("ShiftLeft", "Shift"), click(Button::Left, true)});
  // slow_release makes the engine's releases take 100 ms; the busy-wait on inside ensures the
  // release is under way before any move is sent.
  h.rec->slow_release = 100ms;
  std::thread releaser([&] { h.controller->release_all(); });
  while (h.rec->inside == 0) std::this_thread::yield();
  // Each move must block until the release ends; the engine sets overlapped if two calls ever run
  // at once.
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(h.controller->apply(move(0.5, 0.5)));
  releaser.join();
  EXPECT_FALSE(h.rec->overlapped) << "a command was injected while the release ran";
  EXPECT_EQ(h.take(), (Trace{"button Left up", "key Shift up", "move 960,540", "move 960,540", "move 960,540",
                             "move 960,540", "move 960,540"}));
}

// The pause stops the next command at once, releases what is held, and a
// controller that was never used takes a pause without injecting anything.
TEST(InputController, PauseReleasesAndStopsInputAndAFreshControllerAdoptsIt) {
  Harness h;
  h.run({click(Button::Left, true)});
  // set_paused(true) releases held input at once, before any later command.
  h.controller->set_paused(true);
  EXPECT_EQ(h.take(), Trace{"button Left up"});
  EXPECT_EQ(h.run({move(0.5, 0.5), click(Button::Left, true)}), Trace{});
  h.controller->set_paused(false);
  EXPECT_EQ(h.run({move(0.5, 0.5)}), Trace{"move 960,540"});

  Harness fresh;
  // A controller that holds nothing takes the pause without injecting, and then ignores input.
  fresh.controller->adopt_pause(true);
  EXPECT_TRUE(fresh.controller->paused());
  EXPECT_EQ(fresh.run({move(0.5, 0.5)}), Trace{});
}

}  // namespace
