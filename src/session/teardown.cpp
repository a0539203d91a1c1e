#include "session/teardown.hpp"

#include <fmt/format.h>

#include "input/controller.hpp"
#include "log/debug_log.hpp"
#include "media/session_bytes.hpp"
#include "peer/webrtc_peer.hpp"
#include "rt/timeout.hpp"
#include "session/bounded_steps.hpp"
#include "session/outbound.hpp"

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

// What one teardown may take out of the states. With its turn held nothing
// else is being published, so whatever the states hold is the session's or
// belongs to none, and goes. A task that finishes a step later, after the
// teardown answered, takes only what is still the session's own: a newer
// session may have been published by then.
struct Target {
  std::shared_ptr<StreamSession> session;
  bool exclusive = false;

  std::uint64_t id() const { return session ? session->id : 0; }
  Target later() const { return Target{session, false}; }
  bool owns(const std::shared_ptr<WebRtcPeer>& peer) const {
    return exclusive || (session && peer == session->peer);
  }
  bool owns(const InputSlot& slot) const { return exclusive || slot.session == id(); }
  bool owns(const std::shared_ptr<IncomingTransfers>& table) const {
    return exclusive || (session && table && table == session->files.lock());
  }
};

rt::Task<void> close_peer_later(std::shared_ptr<WebRtcState> state, Target target, TeardownTimings timings) {
  auto slot = co_await state->lock();
  if (!*slot || !target.owns(*slot)) co_return;
  auto peer = std::exchange(*slot, nullptr);
  slot.unlock();
  (void)co_await close_peer_within(peer, timings.close_limit);
}

rt::Task<void> drop_controller_later(std::shared_ptr<InputControllerState> state, Target target,
                                     TeardownTimings timings) {
  auto slot = co_await state->lock();
  if (!target.owns(*slot)) co_return;
  std::shared_ptr<InputController> controller = slot->take();
  (void)co_await drop_controller_within(std::move(controller), timings.close_limit);
}

rt::Task<void> drop_transfers_later(std::shared_ptr<FileTransferState> state, Target target) {
  auto slot = co_await state->lock();
  if (target.owns(*slot)) slot->reset();
}

rt::Task<void> close_peer(const ManagedStates& s, const Target& target, const TeardownTimings& timings) {
  auto slot = co_await lock_within(*s.webrtc, timings.lock_limit);
  if (!slot && target.session) {
    // Someone holds the peer (an offer being answered); closing it under them
    // ends their wait.
    (void)co_await close_peer_within(target.session->peer, timings.close_limit);
    slot = co_await lock_within(*s.webrtc, timings.lock_limit);
  }
  if (!slot) {
    debug_log(fmt::format("[disconnect_streaming] peer close: {}", kPeerCloseTimedOut));
    rt::spawn(close_peer_later(s.webrtc, target.later(), timings), "teardown-peer");
    co_return;
  }
  if (!target.owns(**slot)) co_return;
  std::shared_ptr<WebRtcPeer> peer = std::exchange(**slot, nullptr);
  if (peer) {
    auto closed = co_await close_peer_within(peer, timings.close_limit);
    if (!closed) debug_log(fmt::format("[disconnect_streaming] peer close: {}", closed.error()));
    peer.reset();
  }
}

rt::Task<void> drop_controller(const ManagedStates& s, const Target& target, const TeardownTimings& timings) {
  auto slot = co_await lock_within(*s.input, timings.lock_limit);
  if (!slot) {
    // An input event is being injected and the X server or the helper does
    // not answer: the release follows as soon as it does.
    rt::spawn(drop_controller_later(s.input, target.later(), timings), "teardown-input");
    co_return;
  }
  if (!target.owns(**slot)) co_return;
  // Taken out while the lock is held, so no command reaches it meanwhile.
  std::shared_ptr<InputController> controller = (*slot)->take();
  slot->unlock();
  (void)co_await drop_controller_within(std::move(controller), timings.close_limit);
}

rt::Task<void> drop_transfers(const ManagedStates& s, const Target& target, const TeardownTimings& timings) {
  auto slot = co_await lock_within(*s.files, timings.lock_limit);
  if (!slot) {
    rt::spawn(drop_transfers_later(s.files, target.later()), "teardown-files");
    co_return;
  }
  if (target.owns(**slot)) (*slot)->reset();
}

}  // namespace

rt::Task<void> disconnect_streaming(CommandContext ctx, std::optional<bool> keep_signaling,
                                    std::optional<bool> send_bye, TeardownTimings timings) {
  const ManagedStates& s = ctx.states;
  bool keep = keep_signaling.value_or(false);
  bool bye = send_bye.value_or(!keep);

  // From its admission on, a start the page asked for earlier publishes
  // nothing; one that is publishing now finishes first, so its session is
  // torn down whole.
  std::shared_ptr<Admission> admission =
      ctx.admission ? ctx.admission : s.owner->admit(StreamOwner::Kind::Teardown);
  Target target;
  target.exclusive = co_await s.owner->wait_turn(admission, timings.turn_limit);
  target.session = target.exclusive ? s.owner->take_current() : s.owner->current();
  if (!target.exclusive)
    debug_log("[disconnect_streaming] went ahead without its turn: taking its session's parts only");
  // The streaming loop, and a monitor switch still on its way, end with it.
  if (target.session) target.session->stop.request_stop();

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

  co_await close_peer(s, target, timings);
  co_await drop_controller(s, target, timings);
  // Only this session's shortcuts: a registration left running past its
  // limit can never take a newer session's.
  std::optional<std::uint64_t> hotkeys_of;
  if (!target.exclusive || target.session) hotkeys_of = target.id();
  co_await unregister_hotkeys_within(ctx.app, hotkeys_of, timings.hotkey_limit);
  co_await drop_transfers(s, target, timings);

  if (target.exclusive) {
    std::optional<rt::Sender<SwitchMessage>> switcher;
    {
      std::lock_guard lock(s.switcher->mutex);
      switcher = std::exchange(s.switcher->sender, std::nullopt);
    }
  }

  admission->leave();
  emit_stopped(*ctx.app, keep);
}

}  // namespace tuvra
