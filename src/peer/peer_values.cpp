// What the peer says and decides without the stack: the ICE state's text,
// the relay payload of a local candidate, the connection type of a selected
// pair and the debug form of optional texts in log lines.
#include "peer/peer_values.hpp"

#include <string>

#include "text/quoted.hpp"

namespace tuvra {

std::string_view ice_state_text(IceConnectionState state) {
  switch (state) {
    case IceConnectionState::Unspecified:
      return "unspecified";
    case IceConnectionState::New:
      return "new";
    case IceConnectionState::Checking:
      return "checking";
    case IceConnectionState::Connected:
      return "connected";
    case IceConnectionState::Completed:
      return "completed";
    case IceConnectionState::Disconnected:
      return "disconnected";
    case IceConnectionState::Failed:
      return "failed";
    case IceConnectionState::Closed:
      return "closed";
  }
  return "unspecified";
}

std::string debug_text_option(const std::optional<std::string>& value) {
  return value ? "Some(" + text::quoted_literal(*value) + ")" : std::string("None");
}

json::Json ice_relay_payload(const IceCandidateInit& c) {
  json::Json candidate = json::Json::object();
  candidate["candidate"] = c.candidate;
  candidate["sdpMid"] = c.sdp_mid ? json::Json(*c.sdp_mid) : json::Json();
  candidate["sdpMLineIndex"] = c.sdp_mline_index ? json::Json(*c.sdp_mline_index) : json::Json();
  candidate["usernameFragment"] = c.username_fragment ? json::Json(*c.username_fragment) : json::Json();
  return json::Json{{"candidate", std::move(candidate)}, {"kind", "ice"}};
}

std::optional<bool> selected_pair_is_relay(const IceStatsReport& report) {
  using Kind = IceStatsReport::Kind;
  const IceStatsReport::Entry* pair = nullptr;
  for (const auto& e : report.entries) {
    if (e.kind == Kind::CandidatePair && e.succeeded && e.nominated) {
      pair = &e;
      break;
    }
  }
  if (!pair) return std::nullopt;
  auto is_relay = [&](const std::string& id, Kind kind) {
    for (const auto& e : report.entries) {
      if (e.id == id) return e.kind == kind && e.candidate_type == "relay";
    }
    return false;
  };
  return is_relay(pair->local_candidate_id, Kind::LocalCandidate) ||
         is_relay(pair->remote_candidate_id, Kind::RemoteCandidate);
}
}  // namespace tuvra
