// The managed state that holds the input controller of the running session,
// if any. The state is its sole owner: taking it out and dropping it releases
// the controller.
#pragma once

#include <memory>

#include "rt/async_mutex.hpp"

namespace tuvra {

class InputController;  // input/controller.hpp

using InputControllerState = rt::AsyncMutex<std::shared_ptr<InputController>>;

}  // namespace tuvra
