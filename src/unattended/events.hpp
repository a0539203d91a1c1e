// The event task of an unattended session: turns the backend connection's
// events into the page event "unattended-event", answers the backend's
// password checks (local lockout, Argon2id verification on the blocking pool,
// and, unless the backend asks for automatic acceptance, the confirmation of
// the person at the device with a time-out), and hands TURN credentials to a
// waiting request. It ends on "revoked", "superseded" or when its event queue
// closes, and then releases the session.
//
// The typed password is only ever compared; it is never logged.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "json/strict.hpp"
#include "platform/app_handle.hpp"
#include "rt/oneshot.hpp"
#include "unattended/heartbeat.hpp"
#include "unattended/state.hpp"

namespace tuvra {

inline constexpr std::string_view kUnattendedEvent = "unattended-event";

struct UnattendedEventPayload {
  std::string kind;
  std::optional<std::string> device_id;
  std::optional<std::uint64_t> confirm_id;
};

// How long after the end of the stream a grant let through the technician may
// still join again on that grant.
inline constexpr std::chrono::seconds kRejoinWindow{60};

// Whether a join is honoured. A grant begins when this process answers "ok" to
// the latest password check on the current backend connection, also when the
// check came before the connection's greeting (the answer then waited for the
// greeting and went out on this connection), so the greeting ends nothing.
// It covers the join it lets through first and the stream the page starts on
// it, and rejoins: a join while that stream runs or within kRejoinWindow of
// its end; each rejoin's stream is covered alike. A join after that is
// refused and ends the grant, so the next join needs a new check.
//
// The stream's end, as the event task sees it, is the earliest of
// - the technician's relayed bye since the last join (or since the "ok", when
//   nothing has joined yet);
// - the grant's stream being taken down on the device (LocalStreamRecord,
//   reported by the session's teardown) with no stream published since.
// Only a stream published after the "ok" is the grant's; until one is, the
// grant counts as ended at the "ok". So an "ok" nobody uses, joins whose
// streams never start, and an "ok" given while an earlier stream ran end
// kRejoinWindow after the "ok", however long that earlier stream runs on.
//
// The grant also ends with the connection, with a newer check (until that one
// is answered "ok"), with any other answer, with the lockout, with
// revocation and with replacement. Shared by the event task and its
// confirmation time-outs.
class JoinGrant {
 public:
  enum class Verdict { Passes, NotGranted, StreamOver };

  // A connection ended, or a check arrived: what was granted ends, and answers
  // to the checks before this turn grant nothing any more.
  std::uint64_t next_turn();
  // The answer to the check of `turn` is about to go to the backend, at `now`,
  // with the device's stream as it is then.
  void answered(std::uint64_t turn, PwCheckOutcome result, MonotonicTime now, const LocalStream& local);
  // Revocation, replacement, the lockout: as a new turn, so no answer still
  // on its way grants anything either.
  void end();
  // The technician's relayed bye.
  void bye(MonotonicTime now);
  // A "peer-joined" at `now`, with the device's stream as it is then.
  Verdict join(MonotonicTime now, const LocalStream& local);

 private:
  mutable std::mutex mutex_;
  std::uint64_t turn_ = 0;
  bool granted_ = false;
  // When the "ok" that began this grant went out, and the first bye since the
  // last join let through on it.
  std::optional<MonotonicTime> granted_at_;
  std::optional<MonotonicTime> bye_at_;
  // The device's count of started streams at that "ok": the streams counted
  // after it are the grant's.
  std::uint64_t starts_at_ok_ = 0;
};

// {"kind", "deviceId" when set, "confirmId" when set}; absent fields are left out.
json::OrderedJson unattended_event_payload(const UnattendedEventPayload& payload);

rt::Task<void> unattended_event_task(App app, std::filesystem::path password_path,
                                     rt::Receiver<HeartbeatEvent> events, HeartbeatSender sender,
                                     UnattendedState state, std::shared_ptr<UnattendedSink> outbound);

// Waits for the person's answer for at most the confirmation time-out; the
// answer counts for the grant only while `turn` is still the grant's turn.
rt::Task<void> confirm_timeout_task(rt::OneshotReceiver<bool> answer, std::uint64_t confirm_id,
                                    std::optional<std::uint64_t> attempt_id, HeartbeatSender sender, App app,
                                    UnattendedState state, std::shared_ptr<JoinGrant> grant,
                                    std::uint64_t turn);

// The command body: hands the answer to the pending confirmation, if it still exists.
rt::Task<void> unattended_confirm(UnattendedState state, std::uint64_t confirm_id, bool accepted);

}  // namespace tuvra
