#include "input/task.hpp"

#include "input/controller.hpp"
#include "log/logger.hpp"

namespace tuvra {

rt::Task<void> input_task(rt::Receiver<InputCommand> queue, std::shared_ptr<InputControllerState> state) {
  while (auto command = co_await queue.recv()) {
    auto guard = co_await state->lock();
    InputController* controller = guard->get();
    if (!controller) continue;
    // Injection and helper writes block; they run off the runtime's threads
    // while the lock stays held for exactly this one command.
    auto result = co_await rt::spawn_blocking([&] { return controller->apply(*command); });
    if (!result) TLOG_WARN("tuvra_sharer", "input apply: {}", result.error());
  }
}

}  // namespace tuvra
