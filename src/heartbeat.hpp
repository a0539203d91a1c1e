// The item of the heartbeat outbound queue (capacity 16) that an unattended
// session creates and its backend connection task drains. Session control
// only puts frames on it.
#pragma once

#include <variant>

#include "unattended_frames.hpp"

namespace tuvra {

inline constexpr std::size_t kHeartbeatQueueCapacity = 16;

struct HeartbeatOutbound {
  struct Frame {
    OutgoingBackendFrame frame;
  };
  struct Stop {};
  std::variant<Frame, Stop> item;
};

}  // namespace tuvra
