// Peer options for a network namespace with only "lo": host candidates on
// 127.0.0.1 and no public address, so no test asks a gateway or leaves loopback.
#pragma once

#include <optional>

#include "peer/webrtc_peer.hpp"

namespace tuvra::test {

inline PeerOptions loopback_peer_options() {
  PeerOptions options;
  options.local_addresses = {"127.0.0.1"};
  options.public_address = []() -> rt::Task<std::optional<IpAddress>> { co_return std::nullopt; };
  return options;
}

}  // namespace tuvra::test
