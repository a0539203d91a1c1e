// The messages of the unattended backend connection, one JSON object per
// WebSocket text message. BackendFrame comes from the backend (greeting,
// password check, peer join, relay, TURN answer, error); OutgoingBackendFrame
// goes to it (password-check result, relay, TURN request, connection reports),
// always written "type" first.
//
// A password check carries the technician's password in clear text: reading
// errors never repeat the input, so they can be logged.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "json/strict.hpp"
#include "net/turn_credentials.hpp"

namespace tuvra {

enum class ConnectionType { P2p, Relay };
std::string_view connection_type_wire(ConnectionType type);  // "p2p" / "relay"

enum class PwCheckOutcome { Ok, Fail, Rejected };
std::string_view pw_check_outcome_wire(PwCheckOutcome outcome);  // "ok" / "fail" / "rejected"

struct BackendFrame {
  struct UnattendedHello {
    std::string device_id;
  };
  struct PwCheck {
    std::string attempt;
    bool auto_accept = false;
    std::optional<std::uint64_t> attempt_id;
  };
  struct PeerJoined {};
  struct Relay {
    json::Json payload;
  };
  struct TurnCredentials {
    std::optional<tuvra::TurnCredentials> credentials;
  };
  struct BackendError {
    std::string code;
    std::string message;
  };
  std::variant<UnattendedHello, PwCheck, PeerJoined, Relay, TurnCredentials, BackendError> frame;
};

struct OutgoingBackendFrame {
  struct PwCheckResult {
    std::optional<std::uint64_t> attempt_id;
    PwCheckOutcome result;
  };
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
  std::variant<PwCheckResult, Relay, TurnCredentialsRequest, ConnectionStarted, ConnectionEnded> frame;
};

// One object (members in any order, "type" anywhere, unknown members skipped)
// or an array ["<type>", fields in table order...]. At most 128 levels deep.
std::expected<BackendFrame, std::string> deserialize_backend_frame(std::string_view text);

// Compact JSON text; fails only for texts that are not UTF-8.
std::expected<std::string, std::string> serialize_outgoing_backend_frame(const OutgoingBackendFrame& frame);

}  // namespace tuvra
