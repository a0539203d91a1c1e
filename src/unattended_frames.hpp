// Frames from the sharer to the backend on the unattended connection, as far
// as session control queues them: relay payloads, the TURN credentials request
// and the connection reports. Each is one JSON object, "type" first.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "json/strict.hpp"

namespace tuvra {

enum class ConnectionType { P2p, Relay };
std::string_view connection_type_wire(ConnectionType type);  // "p2p" / "relay"

struct OutgoingBackendFrame {
  struct Relay {
    json::Json payload;
  };
  struct TurnCredentialsRequest {};
  struct ConnectionStarted {
    ConnectionType connection_type;
  };
  struct ConnectionEnded {
    std::uint64_t bytes_relayed;
  };
  std::variant<Relay, TurnCredentialsRequest, ConnectionStarted, ConnectionEnded> frame;
};

// Compact JSON text; fails only for texts that are not UTF-8.
std::expected<std::string, std::string> serialize_outgoing_backend_frame(const OutgoingBackendFrame& frame);

}  // namespace tuvra
