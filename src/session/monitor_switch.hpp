// A monitor switch (switch_monitor) and what it asks of the session's input.
#pragma once

#include <cstdint>
#include <memory>
#include <stop_token>
#include <string_view>

#include "input/controller.hpp"
#include "input/controller_state.hpp"
#include "media/streaming_loop.hpp"
#include "session/command_context.hpp"
#include "session/stream_deps.hpp"

namespace tuvra {

inline constexpr std::string_view kNoActiveStream = "kein aktiver Stream — start_streaming zuerst aufrufen";
inline constexpr std::string_view kSwitchChannelClosed = "switch channel closed: channel closed";

rt::Task<CommandResult> switch_monitor(CommandContext ctx, std::uint32_t monitor_id,
                                       StreamingDeps deps = StreamingDeps::real());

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
