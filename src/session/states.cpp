/*
 * Builds the process-wide managed states: fresh empty signalling, outbound and counter states, the
 * unattended state from new_unattended_state, and a new StreamOwner.
 */
#include "session/states.hpp"

#include "media/stream_counters.hpp"
#include "session/outbound.hpp"
#include "unattended/state.hpp"

namespace tuvra {

ManagedStates make_managed_states() {
  ManagedStates s;
  s.signaling = std::make_shared<SignalingState>();
  s.outbound = std::make_shared<OutboundSinkState>();
  s.bytes = std::make_shared<StreamCountersState>();
  s.unattended = std::make_shared<UnattendedState>(new_unattended_state());
  s.owner = StreamOwner::make();
  return s;
}

}  // namespace tuvra
