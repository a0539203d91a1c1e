// start_streaming: ICE servers, the peer and its callbacks, capture, encoder,
// queues, input controller, pause hotkeys, the switch channel and the RTP
// writer, in that order, with the unwind of a failed start; plus the two peer
// callbacks that report ICE state and connection type to the page. The
// viewer's half of the negotiation is in viewer_negotiation.hpp, the monitor
// switch in monitor_switch.hpp and disconnect_streaming in teardown.hpp.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "peer/webrtc_peer.hpp"
#include "session/command_context.hpp"
#include "session/stream_deps.hpp"

namespace tuvra {

inline constexpr std::string_view kStreamAlreadyRunning =
    "ein Stream läuft bereits — disconnect_streaming zuerst aufrufen";
// A start ahead of this one was still building its parts, or a teardown ahead
// still ending its session, when this one's wait for it ran out.
inline constexpr std::string_view kStartStillRunning =
    "ein Stream-Start läuft noch — später erneut versuchen";
// A disconnect_streaming came while the start was still on its way; what it had made is undone.
inline constexpr std::string_view kStartCrossedByTeardown =
    "Stream-Start abgebrochen — disconnect_streaming kam dazwischen";

// The peer callbacks that start_streaming installs.
IceStateCallback on_ice_state_changed(App app);
ConnectionTypeCallback on_connection_type(App app, std::shared_ptr<OutboundSinkState> outbound,
                                          std::shared_ptr<StreamCountersState> bytes, std::uint64_t epoch);

rt::Task<CommandResult> start_streaming(CommandContext ctx, std::uint32_t monitor_id,
                                        std::string session_code, StreamingDeps deps = StreamingDeps::real());

}  // namespace tuvra
