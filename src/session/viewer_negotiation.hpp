// The viewer's half of the negotiation: its offers and its candidates go to
// the published session's peer, in the order the commands were called, and
// the answer goes back through the outbound sink.
#pragma once

#include <string>
#include <string_view>

#include "peer/webrtc_peer.hpp"
#include "session/command_context.hpp"

namespace tuvra {

inline constexpr std::string_view kPeerNotInitializedOffer =
    "WebRTC peer not initialized; call start_streaming first";
inline constexpr std::string_view kPeerNotInitialized = "WebRTC peer not initialized";
inline constexpr std::string_view kNoSignalingChannel = "kein aktiver Signaling-Kanal";

rt::Task<CommandResult> receive_offer(CommandContext ctx, std::string sdp);
rt::Task<CommandResult> receive_ice_candidate(CommandContext ctx, IceCandidateInit candidate);

}  // namespace tuvra
