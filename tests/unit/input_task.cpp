/*
 * Runs input_task over a bounded queue of InputCommand values against a controller whose engine
 * records each call as a trace line. Session builds the queue and puts a controller in the shared
 * state. Tests queue commands, then drop the sender so the task drains the queue and ends, and
 * afterwards compare the trace and the logged warnings. They check the order of application, that
 * an unknown key only warns, that an empty slot drops commands silently, and that a pause or
 * taking the controller out stops a batch midway.
 */
#include <gtest/gtest.h>

#include <future>

#include "input/controller.hpp"
#include "input/pause_hotkeys.hpp"
#include "input/task.hpp"
#include "support/door.hpp"
#include "support/fake_app.hpp"
#include "support/patience.hpp"
#include "support/recording_engine.hpp"
#include "support/recording_logger.hpp"

using tuvra::InputCommand;
using tuvra::InputEvent;
using Trace = std::vector<std::string>;

namespace {

// Owns both channel ends, the shared recorder and the controller state. The sender and receiver
// are optional so that each can be dropped or moved out once.
struct Session {
  Session() {
    auto [tx, rx] = rt::channel<InputCommand>(tuvra::kInputQueueCapacity);
    sender.emplace(std::move(tx));
    receiver.emplace(std::move(rx));
    // The state was just made and no other thread holds it, so the guard is dereferenced without a
    // check.
    auto guard = state->try_lock();
    (*guard)->controller = tuvra::InputController::with_engine(
        std::make_unique<tuvra::test::RecordingEngine>(rec), {0, 0, 100, 100}, false);
  }
  // try_send must succeed, so a test queues no more than kInputQueueCapacity commands before
  // running the task.
  void queue(InputCommand c) { ASSERT_TRUE(sender->try_send(std::move(c)).has_value()); }
  // Closes the queue and runs the task until it ends.
  void run_to_end() {
    // Dropping the only sender closes the queue, which is what lets the task end after draining
    // it.
    sender.reset();
    rt::block_on(tuvra::input_task(std::move(*receiver), state));
  }
  Trace trace() {
    // The engine may write the trace on the task's thread, so the trace is copied under the
    // recorder's mutex.
    std::lock_guard lock(rec->mutex);
    return rec->trace;
  }

  std::shared_ptr<tuvra::test::RecordingEngine::Shared> rec =
      std::make_shared<tuvra::test::RecordingEngine::Shared>();
  std::shared_ptr<tuvra::InputControllerState> state = std::make_shared<tuvra::InputControllerState>();
  std::optional<rt::Sender<InputCommand>> sender;
  std::optional<rt::Receiver<InputCommand>> receiver;
};

TEST(InputTask, AppliesInOrderWarnsOnFailuresAndEndsWhenTheQueueCloses) {
  auto& logger = tuvra::test::RecordingLogger::install();
  Session s;
  s.queue(InputCommand::apply(InputEvent::MouseButton{tuvra::Button::Left, true}));
  s.queue(InputCommand::apply(InputEvent::Key{"F13", "F13", true}));
  s.queue(InputCommand::apply(InputEvent::MouseMove{0.5, 0.5}));
  s.queue(InputCommand::release_all());  // what the channel's close queues behind the rest
  s.run_to_end();

  // The F13 key event is refused with a warning and leaves no trace line. release_all lifts the
  // left button still held, which gives the third line.
  EXPECT_EQ(s.trace(), (Trace{"button Left down", "move 50,50", "button Left up"}));
  EXPECT_EQ(logger.lines(), Trace{"WARN tuvra_sharer: input apply: unknown key: F13"});
  // A successful try_lock shows the task let go of the state, and a non-empty slot shows the
  // controller is still in place.
  auto guard = s.state->try_lock();
  ASSERT_TRUE(guard.has_value()) << "the task let go of the state";
  EXPECT_TRUE(**guard) << "the task does not take the controller out";
}

TEST(InputTask, CommandsWithoutAControllerAreDroppedSilently) {
  auto& logger = tuvra::test::RecordingLogger::install();
  Session s;
  {
    auto guard = s.state->try_lock();
    tuvra::take_controller(**guard);  // as disconnect_streaming does
  }
  // Taking the controller out drops its engine at once, before any command is queued.
  EXPECT_TRUE(s.rec->dropped);
  s.queue(InputCommand::apply(InputEvent::Key{"F13", "F13", true}));
  s.queue(InputCommand::apply(InputEvent::MouseMove{0.5, 0.5}));
  s.run_to_end();
  // With no controller, both commands leave no trace and no log line, including the unknown key
  // that would otherwise warn.
  EXPECT_EQ(s.trace(), Trace{});
  EXPECT_EQ(logger.lines(), Trace{});
}

// The person's pause is not a turn behind the input it stops: pressed while
// a batch waits on a helper that stopped reading, it stops the batch's next
// command at once, and the controller that left the slot takes none either.
TEST(InputTask, APauseOrAControllerLeavingTheSlotStopsTheBatchBeingApplied) {
  // Runs the same scenario twice: once stopping the batch with the pause hotkey, and once by
  // taking the controller out of the slot.
  for (const bool pause : {true, false}) {
    SCOPED_TRACE(pause ? "paused" : "taken out of the slot");
    Session s;
    auto door = std::make_shared<tuvra::test::Door>();
    // The engine blocks on the first move until the door opens, which holds the task inside the
    // batch. The move reads 10,10 because 0.1 of the 100-pixel rectangle is 10.
    s.rec->hold_on = "move 10,10";
    s.rec->hold_at = door;
    s.queue(InputCommand::apply(InputEvent::MouseMove{0.1, 0.1}));
    s.queue(InputCommand::apply(InputEvent::MouseButton{tuvra::Button::Left, true}));
    s.queue(InputCommand::apply(InputEvent::MouseMove{0.5, 0.5}));
    std::future<void> pressed;
    auto task = std::async(std::launch::async, [&] { s.run_to_end(); });
    tuvra::test::HeldDoor held(door);
    ASSERT_TRUE(tuvra::test::eventually([&] { return held->arrived() > 0; }));

    // Keeps a reference to the controller so its paused flag can still be read after it leaves the
    // slot.
    auto controller = s.state->lock_blocking()->controller;
    if (pause) {
      auto events = std::make_shared<tuvra::test::FakeApp>();
      pressed = std::async(std::launch::async, [&s, events] {
        rt::block_on(tuvra::on_pause_hotkey(events, s.state, "Ctrl+Alt+Pause", tuvra::test::kPatience));
      });
    } else {
      tuvra::take_controller(*s.state->lock_blocking());
    }
    // This is checked while the engine is still held, so the controller must be paused before the
    // rest of the batch is reached.
    EXPECT_TRUE(tuvra::test::eventually([&] { return controller->paused(); }))
        << "the controller takes commands until the batch is applied";
    held->open();
    task.get();
    if (pressed.valid()) pressed.get();
    // Only the held move reached the engine; the button press and the second move were refused
    // after the pause.
    EXPECT_EQ(s.trace(), Trace{"move 10,10"}) << "a command after the pause was applied";
  }
}

}  // namespace
