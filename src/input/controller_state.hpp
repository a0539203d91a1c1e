// The input of one streaming session: the controller for the monitor
// rectangle its video shows, and the person's pause. Each session has its
// own, so nothing of an older session's input can reach a newer one's. The
// slot is the controller's sole owner: taking it out and dropping it releases
// it.
//
// The pause belongs to the session, not to one controller: a controller that
// a monitor switch puts in takes the slot's pause, so the person's hotkey, the
// page's banner and the injection stay in step. The lock is only ever held
// for a short step, never across an injection or a helper write: a pause
// never waits behind the input it stops.
#pragma once

#include <cstdint>
#include <memory>

#include "rt/async_mutex.hpp"
#include "rt/runtime.hpp"

namespace tuvra {

class InputController;  // input/controller.hpp

struct InputSlot {
  std::shared_ptr<InputController> controller;
  bool paused = false;
  // The newest monitor switch that asked for a controller: an older one's
  // controller, made late, is dropped instead of put in.
  std::uint64_t switch_serial = 0;

  explicit operator bool() const { return static_cast<bool>(controller); }
};

using InputControllerState = rt::AsyncMutex<InputSlot>;

// Takes the controller out of the slot; a command still on its way to it is
// dropped. Drop the result off the runtime's threads: it releases held input.
std::shared_ptr<InputController> take_controller(InputSlot& slot);

// Lets go of what the controller holds (X requests and a helper write) on the
// blocking pool, waiting for that at most `limit`. The job takes the caller's
// reference, so a controller whose session has ended meanwhile goes there too.
rt::Task<void> release_held_within(std::shared_ptr<InputController> controller, rt::Duration limit);

}  // namespace tuvra
