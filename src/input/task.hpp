// The input task: the only consumer of a session's input queue. It applies
// each command, in order, to the controller its session's slot holds at that
// moment (nothing while the slot is empty), and ends when the queue closes.
// The commands already waiting are applied together on one thread of the
// blocking pool, so a flood of events never occupies more than that thread.
// The slot is locked only to take the controller, never while a command is
// applied: the person's pause has the slot at once, and a paused or replaced
// controller drops the rest of the batch from the next command on.
#pragma once

#include <cstdint>
#include <memory>

#include "input/controller_state.hpp"
#include "input/wire.hpp"
#include "rt/channel.hpp"
#include "rt/runtime.hpp"

namespace tuvra {

inline constexpr std::size_t kInputQueueCapacity = 256;

rt::Task<void> input_task(rt::Receiver<InputCommand> queue, std::shared_ptr<InputControllerState> state);

}  // namespace tuvra
