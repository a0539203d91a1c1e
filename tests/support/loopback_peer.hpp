// Peer options for a network namespace with only "lo": host candidates on
// 127.0.0.1 and no public address, so no test asks a gateway or leaves loopback.
// Also the hold of a peer's certificate check at a door.
#pragma once

#include <memory>
#include <optional>

#include "peer/webrtc_peer.hpp"
#include "support/door.hpp"

namespace tuvra::test {

inline PeerOptions loopback_peer_options() {
  PeerOptions options;
  options.local_addresses = {"127.0.0.1"};
  options.public_address = []() -> rt::Task<std::optional<IpAddress>> { co_return std::nullopt; };
  return options;
}

inline rt::Task<void> wait_at(std::shared_ptr<Door> door) {
  auto wait = [door] { door->wait_here(); };
  co_await rt::spawn_blocking(std::move(wait));
}

// The peer's check of the viewer's certificate waits at `door` off the
// peer's strand, so the viewer's channels open and are routed meanwhile, as
// on a machine too busy to check at once.
inline void hold_certificate_check(PeerOptions& options, std::shared_ptr<Door> door) {
  options.before_certificate_check = [door = std::move(door)] { return wait_at(door); };
}

}  // namespace tuvra::test
