/*
 * Turns each outgoing backend frame into its JSON text. A visitor picks the tagged_frame form that
 * fits the variant alternative the frame holds and adds that alternative's one field, if it has
 * one.
 */
#include "unattended_frames.hpp"

#include "json_text.hpp"

namespace tuvra {

std::string_view connection_type_wire(ConnectionType type) {
  // Every value other than Relay is sent as "p2p".
  return type == ConnectionType::Relay ? "relay" : "p2p";
}

std::expected<std::string, std::string> serialize_outgoing_backend_frame(const OutgoingBackendFrame& frame) {
  struct Writer {
    std::expected<std::string, std::string> operator()(const OutgoingBackendFrame::Relay& f) const {
      return tagged_frame("relay", "payload", f.payload);
    }
    std::expected<std::string, std::string> operator()(
        const OutgoingBackendFrame::TurnCredentialsRequest&) const {
      return tagged_frame("turn-credentials-request");
    }
    std::expected<std::string, std::string> operator()(
        const OutgoingBackendFrame::ConnectionStarted& f) const {
      return tagged_frame("connection-started", "connectionType",
                          json::Json(connection_type_wire(f.connection_type)));
    }
    std::expected<std::string, std::string> operator()(const OutgoingBackendFrame::ConnectionEnded& f) const {
      return tagged_frame("connection-ended", "bytesRelayed", json::Json(f.bytes_relayed));
    }
  };
  // Whatever tagged_frame returns, including an error, is passed back unchanged.
  return std::visit(Writer{}, frame.frame);
}

}  // namespace tuvra
