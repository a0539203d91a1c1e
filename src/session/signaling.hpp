// The ad-hoc signalling connection: how a server frame (signaling_frames.hpp)
// becomes a page event, and the client task that registers with the backend,
// forwards queued frames, answers pings and reports the end of the connection.
//
// The client is one task; it alone touches the WebSocket. Everything else
// reaches it through the signalling queue (16 frames). Closing the queue (every
// sender dropped) is the only way to end it from outside; it then writes what is
// still queued, sends a Close and ends without an event (while still
// connecting, it just gives the attempt up). Every other end is a failure,
// reported once as "disconnected" {reason}; a connect phase that takes longer
// than its limit is "connect failed: timed out".
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "json/strict.hpp"
#include "net/close_reason.hpp"
#include "platform/app_handle.hpp"
#include "rt/channel.hpp"
#include "session/signaling_frames.hpp"
#include "session/states.hpp"

namespace tuvra {

inline constexpr std::size_t kSignalingQueueCapacity = 16;

// One server text message -> at most one page event. Invalid frames vanish.
void handle_incoming(std::string_view text, AppHandle& app);

void emit_disconnected(AppHandle& app, const json::Json& payload);

// The keep-alive ticks of the client. Ticks fall due every interval from the
// start; a tick taken more than a few milliseconds late is not made up, and the
// next one falls due a full interval after it was taken. An on-time tick counts
// as taken at its due time, so with a 30 s interval and a 90 s limit a silent
// server still gets its ping at 90 s and the client gives up at 120 s.
class PingSchedule {
 public:
  using Clock = std::chrono::steady_clock;
  PingSchedule(Clock::time_point start, Clock::duration interval, Clock::duration pong_timeout)
      : next_due_(start + interval), interval_(interval), pong_timeout_(pong_timeout) {}
  Clock::time_point next_due() const { return next_due_; }
  // Takes the due tick at `now`; true when a ping is to be sent, false when the
  // time since `last_pong` is more than the pong timeout.
  bool take(Clock::time_point now, Clock::time_point last_pong);

 private:
  Clock::time_point next_due_;
  Clock::duration interval_;
  Clock::duration pong_timeout_;
};

struct SignalingTimings {
  std::chrono::steady_clock::duration ping_interval = std::chrono::seconds(30);
  // Also the limit of each write: a server that takes nothing is as dead as a silent one.
  std::chrono::steady_clock::duration pong_timeout = std::chrono::seconds(90);
  // Upper bound of the closing handshake when the queue closes.
  std::chrono::steady_clock::duration close_limit = std::chrono::seconds(5);
  // The whole connect phase: name look-up, TCP, TLS and the upgrade.
  std::chrono::steady_clock::duration connect_limit = std::chrono::seconds(15);
};

// The client task's body; spawn it with spawn_signaling.
rt::Task<void> run_signaling(App app, std::string url, rt::Receiver<Outgoing> queue,
                             SignalingTimings timings);
// Starts run_signaling detached, on a strand of its own.
void spawn_signaling(App app, std::string url, rt::Receiver<Outgoing> queue, SignalingTimings timings);

// The bodies of the commands start_signaling and confirm_peer.
// A streaming session (its peer, controller and file table), published or
// still being ended by a teardown, refuses it with kPeerStillAlive.
rt::Task<std::expected<void, std::string>> start_signaling(App app, std::shared_ptr<SignalingState> state,
                                                           std::shared_ptr<StreamOwner> owner,
                                                           std::shared_ptr<OutboundSinkState> outbound_state,
                                                           SignalingTimings timings = {});
rt::Task<std::expected<void, std::string>> confirm_peer(bool accepted, std::shared_ptr<SignalingState> state,
                                                        std::shared_ptr<OutboundSinkState> outbound_state);

inline constexpr std::string_view kSignalingAlreadyRunning =
    "signaling already running — call disconnect_streaming first";
inline constexpr std::string_view kPeerStillAlive =
    "webrtc peer still alive — call disconnect_streaming first";
inline constexpr std::string_view kSignalingNotStarted = "signaling not started";
inline constexpr std::string_view kChannelClosed = "channel closed";

}  // namespace tuvra
