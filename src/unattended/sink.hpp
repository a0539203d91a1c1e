// What an unattended session needs of the way back to the viewer: to make its
// heartbeat queue the way back when it starts, and to clear that again when it
// ends, only while the way back is still its own queue (an ad-hoc connection
// may have taken it over since). The session's OutboundSinkState implements it.
#pragma once

#include "rt/channel.hpp"
#include "rt/runtime.hpp"

namespace tuvra {

struct HeartbeatOutbound;  // unattended/heartbeat.hpp

using HeartbeatSender = rt::Sender<HeartbeatOutbound>;

class UnattendedSink {
 public:
  virtual ~UnattendedSink() = default;
  // Replaces whatever way back is installed with sender's queue.
  virtual rt::Task<void> install_heartbeat_sink(HeartbeatSender sender) = 0;
  // Clears the way back only when it is the unattended one over sender's queue.
  virtual rt::Task<void> clear_heartbeat_sink(HeartbeatSender sender) = 0;
};

}  // namespace tuvra
