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

rt::Task<void> input_task(rt::Receiver<InputCommand> queue, std::shared_ptr<InputControllerState> state,
                          std::uint64_t session) {
  while (auto first = co_await queue.recv()) {
    std::vector<InputCommand> batch;
    batch.push_back(std::move(*first));
    while (batch.size() < kApplyBatch) {
      auto more = queue.try_recv();
      if (!more) break;
      batch.push_back(std::move(*more));
    }
    auto guard = co_await state->lock();
    if (guard->session != session || !guard->controller) continue;
    InputController* controller = guard->controller.get();
    // Injection and helper writes block; they run off the runtime's threads,
    // in queue order, while the lock stays held for this batch only.
    auto apply = [controller, &batch] {
      for (const InputCommand& command : batch) {
        if (auto result = controller->apply(command); !result) {
          TLOG_WARN("tuvra_sharer", "input apply: {}", result.error());
        }
      }
    };
    co_await rt::spawn_may_hang(std::move(apply));
  }
}

}  // namespace tuvra
