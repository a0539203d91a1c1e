// A session published by hand, as a start publishes one: the stream owner's
// current session with this peer. For tests of what runs inside a session
// without the whole start.
#pragma once

#include <memory>

#include "session/states.hpp"

namespace tuvra::test {

inline std::shared_ptr<StreamSession> plant_session(ManagedStates& s, std::shared_ptr<WebRtcPeer> peer) {
  if (!s.owner) s.owner = StreamOwner::make();
  auto session = std::make_shared<StreamSession>(s.owner->new_session_id(), std::move(peer));
  s.owner->set_current(session);
  return session;
}

}  // namespace tuvra::test
