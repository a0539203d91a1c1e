// The input task: the only consumer of a session's input queue. It applies
// each command, in order and one at a time, to the controller that
// InputControllerState holds for its session at that moment (commands meet
// no other session's controller: they are dropped while the slot belongs to
// another), and ends when the queue closes.
// The commands already waiting are applied together on one thread of the
// blocking pool, so a flood of events never occupies more than that thread.
#pragma once

#include <cstdint>
#include <memory>

#include "input/controller_state.hpp"
#include "input/wire.hpp"
#include "rt/channel.hpp"
#include "rt/runtime.hpp"

namespace tuvra {

inline constexpr std::size_t kInputQueueCapacity = 256;

rt::Task<void> input_task(rt::Receiver<InputCommand> queue, std::shared_ptr<InputControllerState> state,
                          std::uint64_t session = 0);

}  // namespace tuvra
