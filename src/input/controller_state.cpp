#include "input/controller_state.hpp"

#include <functional>

#include "input/controller.hpp"
#include "rt/bounded_call.hpp"

namespace tuvra {

std::shared_ptr<InputController> take_controller(InputSlot& slot) {
  std::shared_ptr<InputController> controller = std::move(slot.controller);
  slot.controller.reset();
  if (controller) controller->stop_taking_commands();
  return controller;
}

rt::Task<void> release_held_within(std::shared_ptr<InputController> controller, rt::Duration limit) {
  if (!controller) co_return;
  std::function<bool()> release = [controller = std::move(controller)]() mutable {
    controller->release_all();
    controller.reset();
    return true;
  };
  (void)co_await rt::call_may_hang_within(std::move(release), limit);
}

}  // namespace tuvra
