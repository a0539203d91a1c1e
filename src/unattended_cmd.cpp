#include "unattended_cmd.hpp"

namespace tuvra {

UnattendedState new_unattended_state() {
  UnattendedState s;
  s.session = std::make_shared<rt::AsyncMutex<std::optional<HeartbeatSender>>>();
  s.next_confirm_id = std::make_shared<std::atomic<std::uint64_t>>(1);
  s.turn_waiter = std::make_shared<TurnWaiter>();
  return s;
}

}  // namespace tuvra
