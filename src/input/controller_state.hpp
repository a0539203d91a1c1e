// The managed state that holds the input controller of the running session,
// if any, with that session's identity and its pause. The state is the
// controller's sole owner: taking it out and dropping it releases it.
//
// The pause belongs to the session, not to one controller: a controller that
// a monitor switch puts in takes the slot's pause, so the person's hotkey, the
// page's banner and the injection stay in step.
#pragma once

#include <cstdint>
#include <memory>

#include "rt/async_mutex.hpp"

namespace tuvra {

class InputController;  // input/controller.hpp

struct InputSlot {
  std::shared_ptr<InputController> controller;
  // The session the controller belongs to; 0 when it belongs to none.
  std::uint64_t session = 0;
  bool paused = false;
  // The newest monitor switch whose controller was put in.
  std::uint64_t installed_serial = 0;

  explicit operator bool() const { return static_cast<bool>(controller); }

  // Takes everything out: the slot is left empty and belonging to no session.
  std::shared_ptr<InputController> take() {
    session = 0;
    paused = false;
    installed_serial = 0;
    return std::move(controller);
  }
};

using InputControllerState = rt::AsyncMutex<InputSlot>;

}  // namespace tuvra
