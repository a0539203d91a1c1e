// The managed states, in registration order, and the owner of the streaming
// sessions' lives. Each command receives the states it needs from the shell;
// the page never sends one.
//
// What belongs to one streaming session (its peer, input controller, file
// table and switch channel) is not a process-wide state: the session owns it
// (stream_session.hpp), and commands reach it through the owner's published
// session. The payload types of the states left here are only declared. A
// state that holds an object (registry, sink) holds it as the sole owner:
// taking it out and dropping it releases it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "rt/channel.hpp"
#include "session/stream_owner.hpp"
#include "session/stream_session.hpp"

namespace tuvra {

struct Outgoing;             // signalling frames (session/signaling_frames.hpp)
struct OutboundSinkState;    // way back to the viewer (session/outbound.hpp)
struct StreamCountersState;  // media/stream_counters.hpp
struct UnattendedState;      // unattended/state.hpp

// Plain mutex over the optional sender of the signalling queue.
struct SignalingState {
  std::mutex mutex;
  std::optional<rt::Sender<Outgoing>> sender;
};

struct ManagedStates {
  std::shared_ptr<SignalingState> signaling;
  std::shared_ptr<OutboundSinkState> outbound;
  std::shared_ptr<StreamCountersState> bytes;
  std::shared_ptr<UnattendedState> unattended;
  // The owner of every streaming session's life, and through its published
  // session the running stream's parts.
  std::shared_ptr<StreamOwner> owner;
};

// All empty or zero, except the unattended state (new_unattended_state).
ManagedStates make_managed_states();

}  // namespace tuvra
