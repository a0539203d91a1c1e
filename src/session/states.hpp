// The eight managed states, in registration order, and the meeting point of
// stream starts and teardowns (not a state the shell hands out). Each command receives the
// states it needs from the shell; the page never sends one.
//
// The states of the peer, the input controller, the file transfers and the
// streaming loop's switch are declared by their own modules; the other payload
// types are only declared here. A state that holds an object (peer,
// controller, registry, sink) holds it as the sole owner: taking it out and
// dropping it releases it.
#pragma once

#include <atomic>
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

using OutboundSinkState = rt::AsyncMutex<std::shared_ptr<OutboundSink>>;

// Where starts and teardowns meet. Each start takes a ticket; a teardown
// voids every ticket taken before it. A start publishes its session only while
// it holds `publishing` and after finding its ticket still valid there; a
// teardown voids first and then waits for a publication in progress. So a
// start that a teardown crossed never publishes, and one that published
// before is torn down whole.
struct StreamLifecycle {
  std::atomic<std::uint64_t> tickets{0};
  std::atomic<std::uint64_t> voided{0};
  // The ticket of the session published last; a teardown that cannot take a
  // state out at once leaves that to a task which does it only while no newer
  // session was published.
  std::atomic<std::uint64_t> published{0};
  // The peer of the session published last, for a teardown that must close it
  // while someone else holds WebRtcState.
  std::mutex mutex;
  std::weak_ptr<WebRtcPeer> peer;
  rt::AsyncMutex<bool> publishing;

  std::uint64_t take_ticket() { return tickets.fetch_add(1) + 1; }
  // Voids every ticket taken so far; answers the newest of them.
  std::uint64_t void_tickets() {
    std::uint64_t newest = tickets.load();
    std::uint64_t seen = voided.load();
    while (seen < newest && !voided.compare_exchange_weak(seen, newest)) {
    }
    return newest;
  }
  bool valid(std::uint64_t ticket) const { return ticket > voided.load(); }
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
  std::shared_ptr<StreamLifecycle> lifecycle;
};

// All empty or zero, except the unattended state (new_unattended_state).
ManagedStates make_managed_states();

}  // namespace tuvra
