// The eight managed states, in registration order. Each command receives the
// states it needs from the shell; the page never sends one.
//
// Payload types are only declared here; their modules define them. A state
// that holds an object (peer, controller, registry, sink) holds it as the sole
// owner: taking it out and dropping it releases it.
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "rt/async_mutex.hpp"
#include "rt/channel.hpp"

namespace tuvra {

struct Outgoing;          // signalling frames (signaling.hpp)
struct SwitchMessage;     // streaming loop control (lib/streaming_loop.hpp)
class OutboundSink;       // way back to the viewer (outbound.hpp)
class WebRtcPeer;         // webrtc_peer.hpp
class InputController;    // input/controller.hpp
class IncomingTransfers;  // files/transfers.hpp
struct SessionBytesState; // session_bytes.hpp
struct UnattendedState;   // unattended_cmd.hpp

// Plain mutex over the optional sender of the signalling queue.
struct SignalingState {
  std::mutex mutex;
  std::optional<rt::Sender<Outgoing>> sender;
};

using WebRtcState = rt::AsyncMutex<std::shared_ptr<WebRtcPeer>>;
using InputControllerState = rt::AsyncMutex<std::shared_ptr<InputController>>;
using FileTransferState = rt::AsyncMutex<std::shared_ptr<IncomingTransfers>>;

// Plain mutex over the optional sender of the streaming loop's switch channel.
struct SwitchState {
  std::mutex mutex;
  std::optional<rt::Sender<SwitchMessage>> sender;
};

using OutboundSinkState = rt::AsyncMutex<std::shared_ptr<OutboundSink>>;

struct ManagedStates {
  std::shared_ptr<SignalingState> signaling;
  std::shared_ptr<WebRtcState> webrtc;
  std::shared_ptr<InputControllerState> input;
  std::shared_ptr<FileTransferState> files;
  std::shared_ptr<SwitchState> switcher;
  std::shared_ptr<OutboundSinkState> outbound;
  std::shared_ptr<SessionBytesState> bytes;
  std::shared_ptr<UnattendedState> unattended;
};

// All empty or zero, except the unattended state (new_unattended_state).
ManagedStates make_managed_states();

}  // namespace tuvra
