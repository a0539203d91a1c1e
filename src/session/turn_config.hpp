// TURN credentials and the ICE servers built from them. A streaming session
// gets them once, before its peer is built: over the unattended backend
// connection when the unattended sink is installed, else with one HTTPS POST
// to the backend. Every failure gives an empty list (the peer then has no
// relay); only an unusable backend address on the HTTPS path is an error.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/turn_credentials.hpp"
#include "peer/ice_servers.hpp"
#include "rt/channel.hpp"
#include "rt/runtime.hpp"
#include "session/states.hpp"
#include "unattended/state.hpp"

namespace tuvra {

// One entry per URL, each with that URL alone; none gives an empty list.
std::vector<IceServer> ice_servers_from_turn(const std::optional<TurnCredentials>& credentials);

struct TurnTimings {
  // Total limit of the HTTPS request (name look-up, connect, TLS, response),
  // and of the wait for the backend's answer after the request was queued.
  std::chrono::steady_clock::duration limit = std::chrono::seconds(3);
};

inline constexpr std::size_t kTurnBodyLimit = 64 * 1024;

// HTTPS path: POST {base}/turn-credentials with {"code": session_code}.
// Error only when the backend address is unusable.
rt::Task<std::expected<std::vector<IceServer>, std::string>> fetch_turn_credentials(std::string session_code,
                                                                                    TurnTimings timings = {});
// Backend connection path: queues the request on the heartbeat queue and waits
// for the answer through `waiter`. A clean-up empties the slot only while it
// holds this request's own sender.
rt::Task<std::vector<IceServer>> request_turn_over_heartbeat(rt::Sender<HeartbeatOutbound> heartbeat,
                                                             std::shared_ptr<TurnWaiter> waiter,
                                                             TurnTimings timings = {});

// The step of start_streaming: picks the path by the installed sink and logs the count.
rt::Task<std::expected<std::vector<IceServer>, std::string>> acquire_ice_servers(
    std::string session_code, std::shared_ptr<OutboundSinkState> outbound,
    std::shared_ptr<UnattendedState> unattended, TurnTimings timings = {});

}  // namespace tuvra
