// The persistent backend connection of an unattended session. One task,
// run_heartbeat, keeps a WebSocket to the backend open, authenticated with
// the device's bearer token and identifier; it pings every 30 s and gives up
// on a connection that has not answered for more than 90 s. Backend frames
// become HeartbeatEvent items on the event queue (64); frames for the backend
// arrive as HeartbeatOutbound items on the outbound queue (16). Until the
// backend's greeting arrives on a connection, outgoing frames wait in a buffer
// of 32. A lost connection is retried for ever with exponential back-off and
// random jitter; the task ends only on Stop, when its outbound queue closes,
// or when the backend revokes the device (close 4401) or replaces this
// connection (close 4408).
//
// While an event waits for room in a full event queue, outbound items keep
// being taken (sent, buffered, or dropped between connections): the event
// task waits for room in the outbound queue when it answers the backend, so
// the two tasks never wait on each other.
//
// The token is never logged.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "json/strict.hpp"
#include "net/turn_credentials.hpp"
#include "net/ws_client.hpp"
#include "rt/channel.hpp"
#include "rt/runtime.hpp"
#include "unattended/frames.hpp"

namespace tuvra {

inline constexpr std::size_t kHeartbeatQueueCapacity = 16;
inline constexpr std::size_t kHeartbeatEventCapacity = 64;
inline constexpr std::size_t kPreHelloBufferLimit = 32;

struct HeartbeatOutbound {
  struct Frame {
    OutgoingBackendFrame frame;
  };
  struct Stop {};
  std::variant<Frame, Stop> item;
};

struct HeartbeatEvent {
  struct Connected {
    std::string device_id;
  };
  // Passed on from the backend's frames as they came.
  using PwCheck = BackendFrame::PwCheck;
  using PeerJoined = BackendFrame::PeerJoined;
  using Relay = BackendFrame::Relay;
  using TurnCredentials = BackendFrame::TurnCredentials;
  struct Disconnected {
    std::string reason;
  };
  struct Reconnecting {
    rt::Duration after;
    std::uint32_t attempt;
  };
  struct Revoked {};
  struct Superseded {};
  std::variant<Connected, PwCheck, PeerJoined, Relay, TurnCredentials, Disconnected, Reconnecting, Revoked,
               Superseded>
      event;
};

// Eight random bytes, little-endian; the system source by default.
using JitterSource = std::function<std::expected<std::uint64_t, std::string>()>;

struct HeartbeatTimings {
  rt::Duration ping_interval = std::chrono::seconds(30);
  rt::Duration pong_timeout = std::chrono::seconds(90);
  rt::Duration backoff_base = std::chrono::seconds(1);
  rt::Duration backoff_max = std::chrono::seconds(60);
  // Upper bound of the closing handshake on Stop.
  rt::Duration close_limit = std::chrono::seconds(5);
  // The whole connect phase (name look-up, TCP, TLS, upgrade); running out is
  // a failed attempt like any other. Each write is bounded by pong_timeout.
  rt::Duration connect_limit = std::chrono::seconds(15);
  JitterSource random;  // empty: the system's random source
};

struct HeartbeatConfig {
  std::string url;
  std::string device_id;
  std::string token;
  std::string origin;
  HeartbeatTimings timings;
};

// origin: TUVRA_SHARER_ORIGIN when set, else the origin of url.
HeartbeatConfig heartbeat_config(std::string url, std::string device_id, std::string token,
                                 HeartbeatTimings timings = {});
// Creates both queues and starts run_heartbeat detached, on a strand of its own.
std::pair<rt::Sender<HeartbeatOutbound>, rt::Receiver<HeartbeatEvent>> spawn_heartbeat(
    HeartbeatConfig config);
rt::Task<void> run_heartbeat(HeartbeatConfig config, rt::Receiver<HeartbeatOutbound> outbound,
                             rt::Sender<HeartbeatEvent> events);

// One frame as one text message. "serialise outgoing: ..." or "write half closed".
rt::Task<std::expected<void, std::string>> send_backend_frame(net::WsConnection& ws,
                                                              const OutgoingBackendFrame& frame);

// base << min(attempt, 30) (saturating), capped at max; zero when base is zero.
rt::Duration backoff_delay(rt::Duration base, rt::Duration max, std::uint32_t attempt);
// The smallest n < 30 with base << n >= max, else 30: the attempt that a
// rate-limited close jumps to.
std::uint32_t rate_limited_attempt(rt::Duration base, rt::Duration max);
// A delay in [d - d/2, d - d/2 + d); d itself when the random source fails.
rt::Duration apply_jitter(rt::Duration d, const JitterSource& random = {});

std::optional<std::uint16_t> heartbeat_close_code(const std::optional<net::WsCloseFrame>& frame);
// "close code=N reason=R", or "close without frame".
std::string describe_backend_close(const std::optional<net::WsCloseFrame>& frame);

}  // namespace tuvra
