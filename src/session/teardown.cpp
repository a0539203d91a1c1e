#include "session/teardown.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <optional>

#include "input/controller.hpp"
#include "log/debug_log.hpp"
#include "log/emit_or_warn.hpp"
#include "media/stream_counters.hpp"
#include "peer/webrtc_peer.hpp"
#include "rt/replace_then_drop.hpp"
#include "rt/timeout.hpp"
#include "session/bounded_steps.hpp"
#include "session/outbound.hpp"
#include "session/stream_session.hpp"
#include "unattended/state.hpp"

namespace tuvra {
namespace {

constexpr std::string_view kCloseLine = "[disconnect_streaming] peer close";

// Built outside the co_await: docs/coroutines.md.
json::Json bye_payload() { return json::Json{{"kind", "bye"}}; }
json::Json stopped_payload(bool keep) { return json::Json{{"keepSignaling", keep}}; }

// A session a teardown has taken counts as ending until the teardown lets it
// go, on every way out of it: one left among the ending sessions would refuse
// every later start of signalling.
class TakenSession {
 public:
  TakenSession(StreamOwner& owner, std::uint64_t id) : owner_(owner), id_(id) {}
  TakenSession(const TakenSession&) = delete;
  TakenSession& operator=(const TakenSession&) = delete;
  ~TakenSession() { owner_.ended(id_); }

 private:
  StreamOwner& owner_;
  const std::uint64_t id_;
};

rt::Task<void> drop_controller_later(std::shared_ptr<InputControllerState> input, TeardownTimings timings) {
  auto slot = co_await input->lock();
  std::shared_ptr<InputController> controller = take_controller(*slot);
  slot.unlock();
  (void)co_await drop_controller_within(std::move(controller), timings.close_limit);
}

rt::Task<void> drop_transfers_later(std::shared_ptr<FileTransferState> files) {
  auto slot = co_await files->lock();
  slot->reset();
}

rt::Task<void> drop_controller(const StreamSession& session, const TeardownTimings& timings) {
  auto slot = co_await lock_within(*session.input, timings.lock_limit);
  if (!slot) {
    rt::spawn(drop_controller_later(session.input, timings), "teardown-input");
    co_return;
  }
  // Taken out while the lock is held, so no command reaches it meanwhile.
  std::shared_ptr<InputController> controller = take_controller(**slot);
  slot->unlock();
  (void)co_await drop_controller_within(std::move(controller), timings.close_limit);
}

rt::Task<void> drop_transfers(const StreamSession& session, const TeardownTimings& timings) {
  auto slot = co_await lock_within(*session.files, timings.lock_limit);
  if (!slot) {
    rt::spawn(drop_transfers_later(session.files), "teardown-files");
    co_return;
  }
  (*slot)->reset();
}

}  // namespace

rt::Task<void> end_session(std::shared_ptr<StreamSession> session, const TeardownTimings& timings,
                           std::string_view close_line) {
  // The streaming loop, and a monitor switch still on its way, end with it.
  session->stop.request_stop();
  if (session->peer) {
    auto closed = co_await close_peer_within(session->peer, timings.close_limit);
    if (!closed) debug_log(fmt::format("{}: {}", close_line, closed.error()));
  }
  co_await drop_controller(*session, timings);
  co_await end_hotkeys_within(session->hotkeys, timings.hotkey_limit);
  co_await drop_transfers(*session, timings);
  std::unique_lock lock(session->switcher.mutex);
  rt::replace_then_drop(lock, session->switcher.sender, std::nullopt);
}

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
  if (!co_await s.owner->wait_turn(admission, timings.turn_limit))
    debug_log("[disconnect_streaming] went ahead without its turn: taking the published session");
  // Nothing admitted after this teardown publishes before it leaves the line,
  // and every start admitted before it is void: the session taken here is the
  // one to end, with or without the turn.
  std::shared_ptr<StreamSession> session = s.owner->take_current();
  std::optional<TakenSession> taken;
  if (session) {
    taken.emplace(*s.owner, session->id);
    session->stop.request_stop();
    // From now on an unattended technician's rejoin has a limited time.
    note_stream_ended(*s.unattended);
  }

  if (bye) {
    if (auto sink = co_await copy_outbound_sink(*s.outbound)) {
      (void)co_await rt::timeout(timings.bye_send_limit, send_relay(*sink, bye_payload()));
      co_await rt::sleep(timings.bye_grace);
    }
  }

  if (!keep) {
    {
      std::unique_lock lock(s.signaling->mutex);
      rt::replace_then_drop(lock, s.signaling->sender, std::nullopt);
    }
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

  if (session) {
    co_await end_session(std::move(session), timings, kCloseLine);
    taken.reset();
  }

  admission->leave();
  emit_or_warn(*ctx.app, "streaming-stopped", stopped_payload(keep));
}

}  // namespace tuvra
