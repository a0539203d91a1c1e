/*
 * Runs the event loop of an unattended session. unattended_event_task takes each HeartbeatEvent
 * from its queue and hands it to one EventTask, which emits page events, feeds a shared JoinGrant
 * and answers password checks, until the queue closes or handle returns false; then the session
 * slot is released. A password check moves the grant to a new turn, consults the lockout and
 * verifies the attempt on the blocking pool. It then either answers at once, or parks a oneshot in
 * pending_confirms and spawns confirm_timeout_task. That task and unattended_confirm both extract
 * the pending entry by id. JoinGrant keeps its state behind one mutex because the event task and
 * spawned time-out tasks both call it.
 */
#include "unattended/events.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "log/debug_log.hpp"
#include "log/emit_or_warn.hpp"
#include "log/logger.hpp"
#include "peer/join_work.hpp"
#include "rt/timeout.hpp"

namespace tuvra {
namespace {

constexpr std::string_view kEventsLogTarget = "tuvra_sharer::unattended";

// Every page event in this file goes out under the single name kUnattendedEvent; the payload's
// "kind" member tells them apart.
void emit_event(AppHandle& app, const json::OrderedJson& payload) {
  emit_or_warn(app, kUnattendedEvent, payload);
}

// Only kind and, optionally, confirm id are set; device_id stays empty, so "deviceId" is left out
// of these payloads.
void emit_kind(AppHandle& app, std::string kind, std::optional<std::uint64_t> confirm_id = std::nullopt) {
  emit_event(app, unattended_event_payload({std::move(kind), std::nullopt, confirm_id}));
}

// Built outside the co_await: docs/coroutines.md.
json::OrderedJson connected_payload(const std::string& device_id) {
  return unattended_event_payload({"connected", device_id, std::nullopt});
}

// The relay and reconnecting payloads are generic values: members sorted by name.
json::Json relay_payload(const json::Json& payload) {
  // The backend's payload is nested unchanged, e.g. {"kind":"relay","payload":{...}}.
  json::Json out = json::Json::object();
  out["kind"] = "relay";
  out["payload"] = payload;
  return out;
}

json::Json reconnecting_payload(rt::Duration after, std::uint32_t attempt) {
  json::Json out = json::Json::object();
  out["kind"] = "reconnecting";
  // Truncated to whole milliseconds: a Duration of 1.5 s gives 1500, and anything under 1 ms gives
  // 0.
  out["after_ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(after).count();
  out["attempt"] = attempt;
  return out;
}

// Only an object whose "kind" is the string "bye" counts; arrays, a missing kind or a non-string
// kind are ordinary relays.
bool is_bye(const json::Json& payload) {
  if (!payload.is_object()) return false;
  auto kind = payload.find("kind");
  return kind != payload.end() && kind->is_string() && kind->get_ref<const std::string&>() == "bye";
}

// A closed queue (the session ended meanwhile) drops the answer. The grant
// is settled first: the backend may send "peer-joined" the moment it reads an "ok".
rt::Task<void> answer_check(const HeartbeatSender& sender, JoinGrant& grant, std::uint64_t turn,
                            std::optional<std::uint64_t> attempt_id, PwCheckOutcome result,
                            const UnattendedState& state) {
  // The stream snapshot taken here becomes starts_at_ok_ on an "ok", so only streams started after
  // this moment count as the grant's own.
  grant.answered(turn, result, state.timings->now(), state.local_stream->get());
  HeartbeatOutbound item{HeartbeatOutbound::Frame{
      OutgoingBackendFrame{OutgoingBackendFrame::PwCheckResult{attempt_id, result}}}};
  (void)co_await sender.send(std::move(item));
}

// The lockout is named first because peer_joined ends the grant when locked, which makes join
// answer NotGranted; the plain NotGranted text would mislead.
std::string_view refusal(bool locked, JoinGrant::Verdict verdict) {
  if (locked) return "the device is locked out";
  if (verdict == JoinGrant::Verdict::StreamOver)
    return "the stream this device's \"ok\" was given for ended too long ago";
  return "this device has not answered \"ok\" to a password check on this connection";
}

// An exception out of the blocking job is folded into the Hash kind, so callers handle a single
// error type.
DevicePasswordError join_failure(const std::string& cause) {
  return {DevicePasswordError::Kind::Hash, "verify task join failed: " + cause};
}

// Built outside the co_await: docs/coroutines.md.
auto verify_job(std::string attempt, std::filesystem::path path) {
  // The lambda holds its own moved copies of attempt and path, so the job refers to nothing in the
  // caller's frame while it runs on the blocking pool.
  return [attempt = std::move(attempt), path = std::move(path)] {
    return verify_device_password(attempt, path);
  };
}

rt::Task<std::expected<bool, DevicePasswordError>> verify_off_runtime(std::string attempt,
                                                                      std::filesystem::path path) {
  // Errors from verification itself come back inside the expected; the catch turns only an
  // exception thrown while awaiting the job into a Hash error.
  try {
    co_return co_await rt::spawn_blocking(verify_job(std::move(attempt), std::move(path)));
  } catch (const std::exception& e) {
    co_return std::unexpected(join_failure(e.what()));
  }
}

// Per-session handler: one JoinGrant is made here and its pointer is shared with every
// confirmation time-out this task spawns.
class EventTask {
 public:
  EventTask(App app, std::filesystem::path password_path, HeartbeatSender sender, UnattendedState state)
      : app_(std::move(app)),
        password_path_(std::move(password_path)),
        sender_(std::move(sender)),
        state_(std::move(state)),
        grant_(std::make_shared<JoinGrant>()) {}

  // False when the session has ended.
  rt::Task<bool> handle(HeartbeatEvent event) {
    // Revoked and Superseded end the grant and return false, which stops the loop and releases the
    // session; every other event, including one matching no branch, returns true.
    auto& e = event.event;
    if (auto* connected = std::get_if<HeartbeatEvent::Connected>(&e)) {
      emit_event(*app_, connected_payload(connected->device_id));
    } else if (std::holds_alternative<HeartbeatEvent::PeerJoined>(e)) {
      co_await peer_joined();
    } else if (auto* relay = std::get_if<HeartbeatEvent::Relay>(&e)) {
      if (is_bye(relay->payload)) {
        // Only the first bye since the last join is kept, and it is recorded before the map is
        // cleared, so a later peer-joined measures the rejoin window from it.
        grant_->bye(state_.timings->now());
        co_await clear_unattended_map(state_);
      }
      emit_event(*app_, relay_payload(relay->payload));
    } else if (auto* turn = std::get_if<HeartbeatEvent::TurnCredentials>(&e)) {
      co_await hand_over(std::move(turn->credentials));
    } else if (auto* lost = std::get_if<HeartbeatEvent::Disconnected>(&e)) {
      // A new turn here means an "ok" that a time-out task sends later, for a check of the lost
      // connection, leaves granted_ false.
      grant_->next_turn();
      debug_log("[heartbeat] disconnected: " + lost->reason);
      emit_kind(*app_, "disconnected");
    } else if (auto* retry = std::get_if<HeartbeatEvent::Reconnecting>(&e)) {
      emit_event(*app_, reconnecting_payload(retry->after, retry->attempt));
    } else if (std::holds_alternative<HeartbeatEvent::Revoked>(e)) {
      grant_->end();
      emit_kind(*app_, "revoked");
      co_return false;
    } else if (std::holds_alternative<HeartbeatEvent::Superseded>(e)) {
      grant_->end();
      emit_kind(*app_, "superseded");
      co_return false;
    } else if (auto* check = std::get_if<HeartbeatEvent::PwCheck>(&e)) {
      co_await password_check(std::move(*check));
    }
    co_return true;
  }

 private:
  // The page starts streaming on "peer-joined"; without this device's "ok" the
  // join is refused here, whatever the backend says.
  rt::Task<void> peer_joined() {
    bool locked;
    {
      // The lockout mutex is held only for this read and is released before the grant's own lock
      // is taken.
      auto lockout = co_await state_.lockout->lock();
      locked = lockout_remaining(*lockout, state_.timings->now()).has_value();
    }
    // A lockout ends even a grant given before it, so the join below answers NotGranted.
    if (locked) grant_->end();
    auto verdict = grant_->join(state_.timings->now(), state_.local_stream->get());
    if (verdict != JoinGrant::Verdict::Passes) {
      TLOG_WARN(kEventsLogTarget, "[unattended] peer-joined refused: {}", refusal(locked, verdict));
      co_return;
    }
    // The page is told only after the join passes; a refused join only logs a warning.
    start_join_work();
    emit_kind(*app_, "peer-joined");
  }

  rt::Task<void> hand_over(std::optional<TurnCredentials> credentials) {
    std::optional<TurnReplySender> waiter;
    {
      auto slot = co_await state_.turn_waiter->lock();
      // Taking the waiter out under the lock leaves the slot empty, so a given waiter is answered
      // by at most one credentials event.
      waiter = std::exchange(*slot, std::nullopt);
    }
    // A waiter that already gave up is ignored; without one the answer is dropped.
    if (waiter) (void)std::move(*waiter).send(std::move(credentials));
  }

  rt::Task<void> password_check(HeartbeatEvent::PwCheck check) {
    // The turn is fixed before any await; a newer check or a disconnect during verification or
    // confirmation makes this check's answer grant nothing.
    std::uint64_t turn = grant_->next_turn();
    co_await clear_unattended_map(state_);
    bool locked;
    {
      auto lockout = co_await state_.lockout->lock();
      locked = lockout_remaining(*lockout, state_.timings->now()).has_value();
    }
    // When locked out, the hash is skipped and the backend gets no answer; only the page hears
    // "locked-out".
    if (locked) {
      emit_kind(*app_, "locked-out");
      co_return;
    }
    auto outcome = co_await verify_off_runtime(std::move(check.attempt), password_path_);
    PasswordDecision decision;
    {
      // The lockout is locked again after the slow hash so apply_password_check works on its state
      // as it is now, not as read before verifying.
      auto lockout = co_await state_.lockout->lock();
      decision = apply_password_check(outcome, check.auto_accept, *lockout, state_.timings->now());
    }
    switch (decision) {
      case PasswordDecision::Accept:
        co_await answer_check(sender_, *grant_, turn, check.attempt_id, PwCheckOutcome::Ok, state_);
        break;
      case PasswordDecision::Fail:
        co_await answer_check(sender_, *grant_, turn, check.attempt_id, PwCheckOutcome::Fail, state_);
        break;
      case PasswordDecision::Confirm:
        // On Confirm the backend gets no answer until confirm_timeout_task resolves.
        co_await ask_person(check.attempt_id, turn);
        break;
    }
  }

  rt::Task<void> ask_person(std::optional<std::uint64_t> attempt_id, std::uint64_t turn) {
    // Ids come from one shared counter, so confirmations open at the same time have distinct keys;
    // insert_or_assign would replace an entry with an equal id.
    std::uint64_t id = state_.next_confirm_id->fetch_add(1);
    auto [answer_tx, answer_rx] = rt::oneshot<bool>();
    {
      auto pending = co_await state_.pending_confirms->lock();
      pending->insert_or_assign(id, std::move(answer_tx));
    }
    try {
      app_->show_main_window();
    } catch (const std::exception&) {
      // The window operations' errors are ignored.
    }
    emit_kind(*app_, "needs-confirm", id);
    // Waiting runs as its own task so the event loop keeps handling events while the person
    // decides; it gets copies of sender, app, state and the grant pointer plus the turn fixed at
    // arrival.
    rt::spawn(confirm_timeout_task(std::move(answer_rx), id, attempt_id, sender_, app_, state_, grant_, turn),
              "confirm-timeout");
  }

  App app_;
  std::filesystem::path password_path_;
  HeartbeatSender sender_;
  UnattendedState state_;
  std::shared_ptr<JoinGrant> grant_;
};

}  // namespace

// Clears the grant and both timestamps and returns the incremented turn: turn 3 becomes 4, and an
// answered(3, Ok, ...) afterwards grants nothing.
std::uint64_t JoinGrant::next_turn() {
  std::lock_guard lock(mutex_);
  granted_ = false;
  granted_at_.reset();
  bye_at_.reset();
  return ++turn_;
}

void JoinGrant::answered(std::uint64_t turn, PwCheckOutcome result, MonotonicTime now,
                         const LocalStream& local) {
  std::lock_guard lock(mutex_);
  // Any non-ok answer clears the grant whatever its turn; an "ok" grants only when its turn is
  // still current.
  if (result != PwCheckOutcome::Ok) {
    granted_ = false;
  } else if (turn == turn_) {
    granted_ = true;
    granted_at_ = now;
    bye_at_.reset();
    starts_at_ok_ = local.starts;
  }
}

void JoinGrant::end() { (void)next_turn(); }

void JoinGrant::bye(MonotonicTime now) {
  std::lock_guard lock(mutex_);
  // The earliest bye wins: a second bye before the next join leaves bye_at_ unchanged.
  if (!bye_at_) bye_at_ = now;
}

// Example: "ok" at t=100 with local.starts 2. A stream then starts (starts 3) and is taken down
// with local.since 150; a join at 200 is 50 s past that end and passes, one at 215 is 65 s past
// and is refused. With no new start the end is the "ok" at 100, so joins pass through 160.
JoinGrant::Verdict JoinGrant::join(MonotonicTime now, const LocalStream& local) {
  std::lock_guard lock(mutex_);
  if (!granted_) return Verdict::NotGranted;
  std::optional<MonotonicTime> end = bye_at_;
  const bool own_stream = local.starts > starts_at_ok_;
  if (granted_at_ && !(own_stream && local.running)) {
    // With no stream of its own started since the "ok", the "ok" is the last
    // end: a join whose stream never starts moves the window on by nothing,
    // and neither does a stream that ran before the "ok", running or ended.
    MonotonicTime taken_down = own_stream ? local.since : *granted_at_;
    end = end ? std::min(*end, taken_down) : taken_down;
  }
  if (end && now - *end > kRejoinWindow) {
    granted_ = false;
    return Verdict::StreamOver;
  }
  // A passing join clears the bye, so the next bye starts the window again for the following
  // rejoin.
  bye_at_.reset();
  return Verdict::Passes;
}

json::OrderedJson unattended_event_payload(const UnattendedEventPayload& payload) {
  json::OrderedJson out = json::OrderedJson::object();
  out["kind"] = payload.kind;
  if (payload.device_id) out["deviceId"] = *payload.device_id;
  if (payload.confirm_id) out["confirmId"] = *payload.confirm_id;
  return out;
}

rt::Task<void> unattended_event_task(App app, std::filesystem::path password_path,
                                     rt::Receiver<HeartbeatEvent> events, HeartbeatSender sender,
                                     UnattendedState state, std::shared_ptr<UnattendedSink> outbound) {
  // sender and state are passed as copies because the originals are still needed for
  // release_session_slot after the loop.
  EventTask task(std::move(app), std::move(password_path), sender, state);
  for (;;) {
    auto event = co_await events.recv();
    // A closed queue ends the loop just like a revocation, and still releases the session below.
    if (!event) break;
    if (!co_await task.handle(std::move(*event))) break;
  }
  co_await release_session_slot(std::move(state), std::move(outbound), std::move(sender));
}

rt::Task<void> confirm_timeout_task(rt::OneshotReceiver<bool> answer, std::uint64_t confirm_id,
                                    std::optional<std::uint64_t> attempt_id, HeartbeatSender sender, App app,
                                    UnattendedState state, std::shared_ptr<JoinGrant> grant,
                                    std::uint64_t turn) {
  enum class Outcome { Accepted, Declined, Withdrawn, TimedOut } outcome;
  // Empty on expiry; otherwise the oneshot's own result, whose inner value is empty when the
  // sending side went away unanswered, which is treated as Withdrawn.
  auto received = co_await rt::timeout(state.timings->confirm_timeout, answer.recv());
  if (!received) {
    // An answer handed over just as the time ran out still counts.
    auto late = answer.try_recv();
    if (late) received.emplace(*late);
  }
  if (!received) {
    outcome = Outcome::TimedOut;
  } else if (!*received) {
    outcome = Outcome::Withdrawn;
  } else {
    outcome = **received ? Outcome::Accepted : Outcome::Declined;
  }
  {
    // Removing the entry here in every outcome makes a later unattended_confirm for this id find
    // nothing; the extracted sender is dropped at the end of the block.
    std::optional<rt::OneshotSender<bool>> own;
    auto pending = co_await state.pending_confirms->lock();
    if (auto node = pending->extract(confirm_id)) own.emplace(std::move(node.mapped()));
  }
  switch (outcome) {
    case Outcome::Accepted:
      co_await answer_check(sender, *grant, turn, attempt_id, PwCheckOutcome::Ok, state);
      break;
    case Outcome::Declined:
      co_await answer_check(sender, *grant, turn, attempt_id, PwCheckOutcome::Rejected, state);
      break;
    // Withdrawn only tells the page; TimedOut also answers the backend Rejected.
    case Outcome::Withdrawn:
      emit_kind(*app, "confirm-expired", confirm_id);
      break;
    case Outcome::TimedOut:
      emit_kind(*app, "confirm-expired", confirm_id);
      co_await answer_check(sender, *grant, turn, attempt_id, PwCheckOutcome::Rejected, state);
      break;
  }
}

// Extraction makes each confirmation answerable once: a repeated call, or one after the time-out
// task removed the entry, finds nothing and does nothing.
rt::Task<void> unattended_confirm(UnattendedState state, std::uint64_t confirm_id, bool accepted) {
  std::optional<rt::OneshotSender<bool>> entry;
  {
    auto pending = co_await state.pending_confirms->lock();
    if (auto node = pending->extract(confirm_id)) entry.emplace(std::move(node.mapped()));
  }
  if (entry) (void)std::move(*entry).send(accepted);
}

}  // namespace tuvra
