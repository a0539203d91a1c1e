#include <gtest/gtest.h>

#include "input/controller.hpp"
#include "input/task.hpp"
#include "support/recording_engine.hpp"
#include "support/recording_logger.hpp"

using tuvra::InputCommand;
using tuvra::InputEvent;
using Trace = std::vector<std::string>;

namespace {

struct Session {
  Session() {
    auto [tx, rx] = rt::channel<InputCommand>(tuvra::kInputQueueCapacity);
    sender.emplace(std::move(tx));
    receiver.emplace(std::move(rx));
    auto guard = state->try_lock();
    (*guard)->controller = tuvra::InputController::with_engine(
        std::make_unique<tuvra::test::RecordingEngine>(rec), {0, 0, 100, 100}, false);
  }
  void queue(InputCommand c) { ASSERT_TRUE(sender->try_send(std::move(c)).has_value()); }
  // Closes the queue and runs the task until it ends.
  void run_to_end(std::uint64_t session = 0) {
    sender.reset();
    rt::block_on(tuvra::input_task(std::move(*receiver), state, session));
  }
  Trace trace() {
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

  EXPECT_EQ(s.trace(), (Trace{"button Left down", "move 50,50", "button Left up"}));
  EXPECT_EQ(logger.lines(), Trace{"WARN tuvra_sharer: input apply: unknown key: F13"});
  auto guard = s.state->try_lock();
  ASSERT_TRUE(guard.has_value()) << "the task let go of the state";
  EXPECT_TRUE(**guard) << "the task does not take the controller out";
}

TEST(InputTask, CommandsWithoutAControllerAreDroppedSilently) {
  auto& logger = tuvra::test::RecordingLogger::install();
  Session s;
  {
    auto guard = s.state->try_lock();
    (*guard)->take();  // as disconnect_streaming does
  }
  EXPECT_TRUE(s.rec->dropped);
  s.queue(InputCommand::apply(InputEvent::Key{"F13", "F13", true}));
  s.queue(InputCommand::apply(InputEvent::MouseMove{0.5, 0.5}));
  s.run_to_end();
  EXPECT_EQ(s.trace(), Trace{});
  EXPECT_EQ(logger.lines(), Trace{});
}

// Events still queued when their session ended meet the next session's
// controller only through the slot, which now carries that session: they are
// dropped, and the next session's controller sees none of them.
TEST(InputTask, CommandsOfAnEndedSessionNeverReachTheNextSessionsController) {
  Session s;
  s.state->try_lock().value()->session = 2;
  s.queue(InputCommand::apply(InputEvent::MouseButton{tuvra::Button::Left, true}));
  s.queue(InputCommand::apply(InputEvent::MouseMove{0.5, 0.5}));
  s.queue(InputCommand::release_all());
  s.run_to_end(1);
  EXPECT_EQ(s.trace(), Trace{});
}

}  // namespace
