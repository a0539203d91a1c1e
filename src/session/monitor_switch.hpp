// A monitor switch (switch_monitor is declared with the other stream
// commands in streaming_session.hpp) and what it asks of the session's input.
#pragma once

#include <memory>
#include <stop_token>

#include "input/controller.hpp"
#include "input/controller_state.hpp"
#include "media/streaming_loop.hpp"

namespace tuvra {

// What a monitor switch asks of the session's input once its video shows the
// new monitor, without waiting for anything: on the blocking pool the old
// controller leaves the slot (a command still on its way to it is dropped,
// and what it holds is released), then a controller for the new rectangle is
// made and put in whenever it is ready, while the session has not stopped and
// no newer switch asked for one; it takes the session's pause. A controller
// that cannot be made leaves the slot empty: input for a rectangle the video
// does not show is never injected.
RebuildInput rebuild_input_for(std::shared_ptr<InputControllerState> input, InputControllerFactory factory,
                               std::stop_token stop);

}  // namespace tuvra
