// The managed state that holds the WebRTC peer of the running session. The
// state is the peer's sole owner: taking it out and dropping it releases it.
#pragma once

#include <memory>

#include "rt/async_mutex.hpp"

namespace tuvra {

class WebRtcPeer;  // peer/webrtc_peer.hpp

using WebRtcState = rt::AsyncMutex<std::shared_ptr<WebRtcPeer>>;

}  // namespace tuvra
