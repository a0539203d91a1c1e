// The eight managed states, in registration order, and the owner of the
// streaming sessions' lives (not a state the shell hands out). Each command receives the
// states it needs from the shell; the page never sends one.
//
// The states of the peer, the input controller, the file transfers and the
// streaming loop's switch are declared by their own modules; the other payload
// types are only declared here. A state that holds an object (peer,
// controller, registry, sink) holds it as the sole owner: taking it out and
// dropping it releases it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "files/transfer_state.hpp"
#include "input/controller_state.hpp"
#include "media/switch_state.hpp"
#include "peer/peer_state.hpp"
#include "rt/async_mutex.hpp"
#include "rt/channel.hpp"
#include "session/stream_owner.hpp"
#include "unattended/sink.hpp"

namespace tuvra {

struct Outgoing;           // signalling frames (session/signaling.hpp)
class OutboundSink;        // way back to the viewer (session/outbound.hpp)
struct SessionBytesState;  // media/session_bytes.hpp
struct UnattendedState;    // unattended/state.hpp

// Plain mutex over the optional sender of the signalling queue.
struct SignalingState {
  std::mutex mutex;
  std::optional<rt::Sender<Outgoing>> sender;
};

// The way back to the viewer; an unattended session installs and clears its
// own heartbeat queue there through UnattendedSink (session/outbound.cpp).
struct OutboundSinkState : rt::AsyncMutex<std::shared_ptr<OutboundSink>>, UnattendedSink {
  rt::Task<void> install_heartbeat_sink(HeartbeatSender sender) override;
  rt::Task<void> clear_heartbeat_sink(HeartbeatSender sender) override;
};

struct ManagedStates {
  std::shared_ptr<SignalingState> signaling;
  std::shared_ptr<WebRtcState> webrtc;
  std::shared_ptr<InputControllerState> input;
  std::shared_ptr<FileTransferState> files;
  std::shared_ptr<SwitchState> switcher;
  std::shared_ptr<OutboundSinkState> outbound;
  std::shared_ptr<SessionBytesState> bytes;
  std::shared_ptr<UnattendedState> unattended;
  // Not a state the shell hands out: the owner of every streaming session's life.
  std::shared_ptr<StreamOwner> owner;
};

// All empty or zero, except the unattended state (new_unattended_state).
ManagedStates make_managed_states();

}  // namespace tuvra
