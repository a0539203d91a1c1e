// The way back to the remote viewer. Whichever connection started last (the
// ad-hoc signalling queue or the unattended heartbeat queue) is installed in
// OutboundSinkState; senders look it up at the moment they send.
//
// The rule for every user: lock the state, copy the sink, release the lock,
// and only then send on the copy. A full queue therefore never blocks the
// writers of the sink, and a send that waits still goes into the queue it
// copied.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "json/strict.hpp"
#include "rt/async_mutex.hpp"
#include "rt/channel.hpp"
#include "session/signaling_frames.hpp"
#include "unattended/frames.hpp"
#include "unattended/heartbeat.hpp"
#include "unattended/sink.hpp"

namespace tuvra {

struct StreamCountersState;

class OutboundSink {
 public:
  struct Adhoc {
    rt::Sender<Outgoing> sender;
  };
  struct Unattended {
    rt::Sender<HeartbeatOutbound> sender;
  };

  explicit OutboundSink(Adhoc sink) : sink_(std::move(sink)) {}
  explicit OutboundSink(Unattended sink) : sink_(std::move(sink)) {}

  const Adhoc* adhoc() const { return std::get_if<Adhoc>(&sink_); }
  const Unattended* unattended() const { return std::get_if<Unattended>(&sink_); }

 private:
  std::variant<Adhoc, Unattended> sink_;
};

// The way back to the viewer; an unattended session installs and clears its
// own heartbeat queue there through UnattendedSink.
struct OutboundSinkState : rt::AsyncMutex<std::shared_ptr<OutboundSink>>, UnattendedSink {
  rt::Task<void> install_heartbeat_sink(HeartbeatSender sender) override;
  rt::Task<void> clear_heartbeat_sink(HeartbeatSender sender) override;
};

inline constexpr std::string_view kAdhocRelayClosed = "adhoc relay send: channel closed";
inline constexpr std::string_view kUnattendedRelayClosed = "unattended relay send: channel closed";
inline constexpr std::string_view kUnattendedTelemetryClosed = "unattended telemetry send: channel closed";

// A copy of the installed sink, taken under the lock; nullopt when none.
rt::Task<std::optional<OutboundSink>> copy_outbound_sink(OutboundSinkState& state);
// Replaces whatever sink is installed.
rt::Task<void> install_outbound_sink(OutboundSinkState& state, OutboundSink sink);
// Clears the sink only when it is the ad-hoc one.
rt::Task<void> clear_adhoc_outbound_sink(OutboundSinkState& state);

// Relay payload to the viewer over whichever queue the sink holds; waits for room.
rt::Task<std::expected<void, std::string>> send_relay(const OutboundSink& sink, json::Json payload);
// Telemetry reaches the backend only through the unattended sink; the ad-hoc
// sink drops it and succeeds.
rt::Task<std::expected<void, std::string>> send_telemetry(const OutboundSink& sink,
                                                          OutgoingBackendFrame frame);

// Detached task per local ICE candidate: relays its "ice" payload through the sink.
rt::Task<void> on_local_ice_candidate(json::Json payload, std::shared_ptr<OutboundSinkState> outbound);
// Detached task per connection-type report: sends connection-started, unless
// the report belongs to an earlier session (epoch).
rt::Task<void> on_ice_connected(std::uint64_t epoch, std::shared_ptr<StreamCountersState> bytes,
                                std::shared_ptr<OutboundSinkState> outbound, bool relayed);

}  // namespace tuvra
