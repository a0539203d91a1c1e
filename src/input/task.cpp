#include "input/task.hpp"

#include <vector>

#include "input/controller.hpp"
#include "log/logger.hpp"

namespace tuvra {

namespace {

// Commands already waiting are applied together in one blocking job, so a
// fast viewer costs one hand-over to the blocking pool per batch instead of
// one per event. Small enough that a pause waits for little.
constexpr std::size_t kApplyBatch = 64;

}  // namespace

rt::Task<void> input_task(rt::Receiver<InputCommand> queue, std::shared_ptr<InputControllerState> state) {
  while (auto first = co_await queue.recv()) {
    std::vector<InputCommand> batch;
    batch.push_back(std::move(*first));
    while (batch.size() < kApplyBatch) {
      auto more = queue.try_recv();
      if (!more) break;
      batch.push_back(std::move(*more));
    }
    std::shared_ptr<InputController> controller;
    {
      auto slot = co_await state->lock();
      controller = slot->controller;
    }
    if (!controller) continue;
    // Injection and helper writes block; they run off the runtime's threads,
    // in queue order. The controller checks its pause before each command.
    auto apply = [controller = std::move(controller), &batch]() mutable {
      for (const InputCommand& command : batch) {
        if (auto result = controller->apply(command); !result) {
          TLOG_WARN("tuvra_sharer", "input apply: {}", result.error());
        }
      }
      // A controller taken out of the slot meanwhile is released here, on
      // this thread, should this be its last reference.
      controller.reset();
    };
    co_await rt::spawn_may_hang(std::move(apply));
  }
}

}  // namespace tuvra
