#include "session/teardown.hpp"

#include <fmt/format.h>

#include "input/controller.hpp"
#include "session/bounded_steps.hpp"
#include "log/debug_log.hpp"
#include "session/outbound.hpp"
#include "media/session_bytes.hpp"
#include "peer/webrtc_peer.hpp"

namespace tuvra {
namespace {

// Built outside the coroutine: g++ 12 mis-compiles brace lists of string
// literals inside coroutine bodies.
json::Json bye_payload() { return json::Json{{"kind", "bye"}}; }
void emit_stopped(AppHandle& app, bool keep) {
  try {
    app.emit("streaming-stopped", json::Json{{"keepSignaling", keep}});
  } catch (const std::exception&) {
    // A failed emit is dropped.
  }
}

std::shared_ptr<WebRtcPeer> known_peer(StreamLifecycle& life) {
  std::lock_guard lock(life.mutex);
  return std::exchange(life.peer, {}).lock();
}

// For a state the teardown could not have in time: empties it once it is
// free, unless a newer session has been published there meanwhile.
rt::Task<void> close_peer_later(std::shared_ptr<WebRtcState> state, std::shared_ptr<StreamLifecycle> life,
                                std::uint64_t published, TeardownTimings timings) {
  auto slot = co_await state->lock();
  if (life->published.load() != published) co_return;
  if (auto peer = std::exchange(*slot, nullptr)) (void)co_await close_peer_within(peer, timings.close_limit);
}

rt::Task<void> drop_controller_later(std::shared_ptr<InputControllerState> state,
                                     std::shared_ptr<StreamLifecycle> life, std::uint64_t published,
                                     TeardownTimings timings) {
  auto slot = co_await state->lock();
  if (life->published.load() != published) co_return;
  std::shared_ptr<InputController> controller = std::exchange(*slot, nullptr);
  (void)co_await drop_controller_within(std::move(controller), timings.close_limit);
}

rt::Task<void> drop_transfers_later(std::shared_ptr<FileTransferState> state,
                                    std::shared_ptr<StreamLifecycle> life, std::uint64_t published) {
  auto slot = co_await state->lock();
  if (life->published.load() == published) slot->reset();
}

rt::Task<void> close_peer(const ManagedStates& s, std::uint64_t published, const TeardownTimings& timings) {
  auto slot = co_await lock_within(*s.webrtc, timings.lock_limit);
  if (!slot) {
    // Someone holds the peer (an offer being answered, a file being sent);
    // closing it under them ends their wait.
    if (auto peer = known_peer(*s.lifecycle)) (void)co_await close_peer_within(peer, timings.close_limit);
    slot = co_await lock_within(*s.webrtc, timings.lock_limit);
  }
  if (!slot) {
    debug_log(fmt::format("[disconnect_streaming] peer close: {}", kPeerCloseTimedOut));
    rt::spawn(close_peer_later(s.webrtc, s.lifecycle, published, timings), "teardown-peer");
    co_return;
  }
  std::shared_ptr<WebRtcPeer> peer = std::exchange(**slot, nullptr);
  if (peer) {
    auto closed = co_await close_peer_within(peer, timings.close_limit);
    if (!closed) debug_log(fmt::format("[disconnect_streaming] peer close: {}", closed.error()));
    peer.reset();
  }
}

rt::Task<void> drop_controller(const ManagedStates& s, std::uint64_t published,
                               const TeardownTimings& timings) {
  auto slot = co_await lock_within(*s.input, timings.lock_limit);
  if (!slot) {
    // An input event is being injected and the X server or the helper does
    // not answer: the release follows as soon as it does.
    rt::spawn(drop_controller_later(s.input, s.lifecycle, published, timings), "teardown-input");
    co_return;
  }
  // Dropped while the lock is held, so no command reaches it meanwhile.
  std::shared_ptr<InputController> controller = std::exchange(**slot, nullptr);
  (void)co_await drop_controller_within(std::move(controller), timings.close_limit);
}

rt::Task<void> drop_transfers(const ManagedStates& s, std::uint64_t published,
                              const TeardownTimings& timings) {
  auto slot = co_await lock_within(*s.files, timings.lock_limit);
  if (!slot) {
    rt::spawn(drop_transfers_later(s.files, s.lifecycle, published), "teardown-files");
    co_return;
  }
  (*slot)->reset();
}

}  // namespace

rt::Task<void> disconnect_streaming(CommandContext ctx, std::optional<bool> keep_signaling,
                                    std::optional<bool> send_bye, TeardownTimings timings) {
  const ManagedStates& s = ctx.states;
  bool keep = keep_signaling.value_or(false);
  bool bye = send_bye.value_or(!keep);

  // A start still on its way publishes nothing from here on; one that is
  // publishing right now finishes first, so its session is torn down whole.
  s.lifecycle->void_tickets();
  { auto publishing = co_await s.lifecycle->publishing.lock(); }
  const std::uint64_t published = s.lifecycle->published.load();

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
      signaling = std::exchange(s.signaling->sender, std::nullopt);
    }
    signaling.reset();
    co_await clear_adhoc_outbound_sink(*s.outbound);
  }

  std::uint64_t bytes_relayed = s.bytes->take_relayed_bytes();

  if (auto sink = co_await copy_outbound_sink(*s.outbound)) {
    OutgoingBackendFrame ended{OutgoingBackendFrame::ConnectionEnded{bytes_relayed}};
    auto sent = co_await rt::timeout(timings.bye_send_limit, send_telemetry(*sink, std::move(ended)));
    if (!sent) {
      debug_log("[disconnect_streaming] telemetry end: the backend queue stayed full");
    } else if (!*sent) {
      debug_log(fmt::format("[disconnect_streaming] telemetry end: {}", sent->error()));
    }
  }

  co_await close_peer(s, published, timings);
  co_await drop_controller(s, published, timings);
  co_await unregister_hotkeys_within(ctx.app, timings.hotkey_limit);
  co_await drop_transfers(s, published, timings);

  {
    std::optional<rt::Sender<SwitchMessage>> switcher;
    {
      std::lock_guard lock(s.switcher->mutex);
      switcher = std::exchange(s.switcher->sender, std::nullopt);
    }
  }

  emit_stopped(*ctx.app, keep);
}

}  // namespace tuvra
