// Unattended access: the process-wide UnattendedState and the life of an
// unattended session.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "rt/async_mutex.hpp"
#include "rt/channel.hpp"
#include "rt/oneshot.hpp"
#include "turn_config.hpp"

namespace tuvra {

struct HeartbeatOutbound;  // heartbeat.hpp

using HeartbeatSender = rt::Sender<HeartbeatOutbound>;

struct UnattendedState {
  // Present while an unattended session is active.
  std::shared_ptr<rt::AsyncMutex<std::optional<HeartbeatSender>>> session;
  // Confirmation ids run 1, 2, 3 ... for the life of the process.
  std::shared_ptr<std::atomic<std::uint64_t>> next_confirm_id;
  // The one-shot that waits for TURN credentials from the backend connection.
  std::shared_ptr<TurnWaiter> turn_waiter;
};

UnattendedState new_unattended_state();

}  // namespace tuvra
