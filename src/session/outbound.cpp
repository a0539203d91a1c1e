/*
 * Holds the single outbound sink behind the state's async lock, and sends relay and telemetry
 * frames through a copy of it. Installers replace the shared pointer under the lock with
 * replace_then_drop. Each clearer empties the slot only when the installed sink is of its own
 * kind: clearing the ad-hoc sink leaves a heartbeat sink in place, and a heartbeat clear also
 * leaves in place a heartbeat sink on another channel. Senders first take a copy through
 * copy_outbound_sink, whose guard is gone when it returns, and only then await the send, which may
 * wait for room in the queue.
 */
#include "session/outbound.hpp"

#include <fmt/format.h>

#include "log/debug_log.hpp"
#include "media/stream_counters.hpp"
#include "rt/replace_then_drop.hpp"

namespace tuvra {

rt::Task<std::optional<OutboundSink>> copy_outbound_sink(OutboundSinkState& state) {
  auto guard = co_await state.lock();
  if (!*guard) co_return std::nullopt;
  // Builds a new OutboundSink from the installed one. A later install replaces the state's pointer
  // but leaves the caller's value alone.
  co_return OutboundSink(**guard);
}

rt::Task<void> install_outbound_sink(OutboundSinkState& state, OutboundSink sink) {
  auto guard = co_await state.lock();
  // Replaces whatever was installed, ad-hoc or heartbeat, so the connection that started last is
  // the one senders find.
  rt::replace_then_drop(guard, *guard, std::make_shared<OutboundSink>(std::move(sink)));
}

rt::Task<void> clear_adhoc_outbound_sink(OutboundSinkState& state) {
  auto guard = co_await state.lock();
  if (*guard && (*guard)->adhoc()) rt::replace_then_drop(guard, *guard, nullptr);
}

rt::Task<void> OutboundSinkState::install_heartbeat_sink(HeartbeatSender sender) {
  OutboundSink sink(OutboundSink::Unattended{std::move(sender)});
  co_await install_outbound_sink(*this, std::move(sink));
}

rt::Task<void> OutboundSinkState::clear_heartbeat_sink(HeartbeatSender sender) {
  auto guard = co_await lock();
  // The sender's channel must match as well as the kind. A heartbeat sink that was already
  // replaced by a newer sink cannot clear that newer one.
  if (*guard && (*guard)->unattended() && (*guard)->unattended()->sender.same_channel(sender))
    rt::replace_then_drop(guard, *guard, nullptr);
}

rt::Task<std::expected<void, std::string>> send_relay(const OutboundSink& sink, json::Json payload) {
  // An ad-hoc sink sends the payload as a signalling Relay frame. Otherwise the payload goes as a
  // backend Relay frame inside a heartbeat item.
  if (auto* adhoc = sink.adhoc()) {
    Outgoing frame{Outgoing::Relay{std::move(payload)}};
    auto sent = co_await adhoc->sender.send(std::move(frame));
    if (!sent) co_return std::unexpected(std::string(kAdhocRelayClosed));
    co_return std::expected<void, std::string>{};
  }
  HeartbeatOutbound item{
      HeartbeatOutbound::Frame{OutgoingBackendFrame{OutgoingBackendFrame::Relay{std::move(payload)}}}};
  // unattended() is not null here: the variant holds one of two alternatives, and the ad-hoc one
  // has already returned.
  auto sent = co_await sink.unattended()->sender.send(std::move(item));
  if (!sent) co_return std::unexpected(std::string(kUnattendedRelayClosed));
  co_return std::expected<void, std::string>{};
}

rt::Task<std::expected<void, std::string>> send_telemetry(const OutboundSink& sink,
                                                          OutgoingBackendFrame frame) {
  auto* unattended = sink.unattended();
  if (!unattended) co_return std::expected<void, std::string>{};
  HeartbeatOutbound item{HeartbeatOutbound::Frame{std::move(frame)}};
  auto sent = co_await unattended->sender.send(std::move(item));
  if (!sent) co_return std::unexpected(std::string(kUnattendedTelemetryClosed));
  co_return std::expected<void, std::string>{};
}

rt::Task<void> on_local_ice_candidate(json::Json payload, std::shared_ptr<OutboundSinkState> outbound) {
  // The copy is taken before the send, so the state's lock is not held while send_relay waits for
  // room.
  auto sink = co_await copy_outbound_sink(*outbound);
  if (!sink) {
    debug_log("[local-ice] no outbound sink — dropping candidate");
    co_return;
  }
  auto sent = co_await send_relay(*sink, std::move(payload));
  if (!sent) debug_log(fmt::format("[local-ice] send err: {}", sent.error()));
}

rt::Task<void> on_ice_connected(std::uint64_t epoch, std::shared_ptr<StreamCountersState> bytes,
                                std::shared_ptr<OutboundSinkState> outbound, bool relayed) {
  // A report whose epoch differs from the counters' current one belongs to an earlier session. It
  // is dropped before any sink lookup.
  if (epoch != bytes->epoch.load()) {
    debug_log("[ice-connected] stale callback — telemetry start skipped");
    co_return;
  }
  auto sink = co_await copy_outbound_sink(*outbound);
  if (!sink) co_return;
  OutgoingBackendFrame frame{
      OutgoingBackendFrame::ConnectionStarted{relayed ? ConnectionType::Relay : ConnectionType::P2p}};
  auto sent = co_await send_telemetry(*sink, std::move(frame));
  if (!sent) debug_log(fmt::format("[ice-connected] telemetry start: {}", sent.error()));
}

}  // namespace tuvra
