/*
 * Ends a session one state at a time: each state's lock is taken, its object is moved out, and the
 * lock is released. A session that keeps signalling sends no goodbye unless one is asked for.
 * Without keep, the signalling sender is dropped along with the ad-hoc sink. Each failure is
 * logged or dropped, and the coroutine always reaches the final event.
 */
#include "lib/teardown.hpp"

#include <fmt/format.h>

#include "hotkey.hpp"
#include "log/debug_log.hpp"
#include "outbound.hpp"
#include "session_bytes.hpp"
#include "webrtc_peer.hpp"

namespace tuvra {
namespace {

// Built outside the coroutine: g++ 12 mis-compiles brace lists of string
// literals inside coroutine bodies.
json::Json bye_payload() { return json::Json{{"kind", "bye"}}; }
// Swallows emit's exceptions, so the coroutine finishes without throwing.
void emit_stopped(AppHandle& app, bool keep) {
  try {
    app.emit("streaming-stopped", json::Json{{"keepSignaling", keep}});
  } catch (const std::exception&) {
    // A failed emit is dropped.
  }
}

}  // namespace

rt::Task<void> disconnect_streaming(CommandContext ctx, std::optional<bool> keep_signaling,
                                    std::optional<bool> send_bye, TeardownTimings timings) {
  const ManagedStates& s = ctx.states;
  bool keep = keep_signaling.value_or(false);
  bool bye = send_bye.value_or(!keep);

  if (bye) {
    if (auto sink = co_await copy_outbound_sink(*s.outbound)) {
      (void)co_await rt::timeout(timings.bye_send_limit, send_relay(*sink, bye_payload()));
      co_await rt::sleep(timings.bye_grace);
    }
  }

  if (!keep) {
    std::optional<rt::Sender<Outgoing>> signaling;
    {
      std::lock_guard lock(s.signaling->mutex);
      // The sender is moved out under the plain mutex and reset only after the lock is released.
      signaling = std::exchange(s.signaling->sender, std::nullopt);
    }
    signaling.reset();
    co_await clear_adhoc_outbound_sink(*s.outbound);
  }

  std::uint64_t counted = s.bytes->bytes_sent.exchange(0);
  bool relayed = s.bytes->relayed.exchange(false);
  // Bytes are reported only for a relayed session: 5000 counted with relayed false reports 0. Both
  // counters are zeroed either way.
  std::uint64_t bytes_relayed = relayed ? counted : 0;

  if (auto sink = co_await copy_outbound_sink(*s.outbound)) {
    OutgoingBackendFrame ended{OutgoingBackendFrame::ConnectionEnded{bytes_relayed}};
    auto sent = co_await send_telemetry(*sink, std::move(ended));
    if (!sent) debug_log(fmt::format("[disconnect_streaming] telemetry end: {}", sent.error()));
  }

  {
    auto peer_slot = co_await s.webrtc->lock();
    // The slot is emptied while locked, so other holders see no peer even when close fails.
    std::shared_ptr<WebRtcPeer> peer = std::exchange(*peer_slot, nullptr);
    if (peer) {
      auto closed = co_await peer->close();
      if (!closed) debug_log(fmt::format("[disconnect_streaming] peer close: {}", closed.error()));
      peer.reset();
    }
  }

  {
    auto controller = co_await s.input->lock();
    // The state is the sole owner, so the reset releases the controller.
    controller->reset();
  }

  unregister_pause_hotkeys(ctx.app);

  {
    auto transfers = co_await s.files->lock();
    transfers->reset();
  }

  {
    std::optional<rt::Sender<SwitchMessage>> switcher;
    {
      std::lock_guard lock(s.switcher->mutex);
      // The taken sender is destroyed at the end of the outer block, after the mutex is unlocked.
      switcher = std::exchange(s.switcher->sender, std::nullopt);
    }
  }

  emit_stopped(*ctx.app, keep);
}

}  // namespace tuvra
