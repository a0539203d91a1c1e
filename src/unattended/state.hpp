// Unattended access: the process-wide UnattendedState, the life of an
// unattended session (stop, release when it ends by itself; its start and the
// resume at start-up are in start.hpp), the mode file and the queries of the
// page.
//
// A session is active from a successful start until unattended_stop, or until
// its event task releases it (revoked, superseded, or the backend connection
// task ended). Active does not mean connected: the connection may be
// reconnecting. While a session is active the outbound sink is its heartbeat
// queue, unless start_signaling has installed the ad-hoc sink since.
//
// Lock order: session before outbound, and outbound is nested in session only
// in start_unattended_session.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "net/turn_credentials.hpp"
#include "platform/app_handle.hpp"
#include "rt/async_mutex.hpp"
#include "rt/channel.hpp"
#include "rt/oneshot.hpp"
#include "unattended/heartbeat.hpp"
#include "unattended/local_lockout.hpp"
#include "unattended/sink.hpp"

namespace tuvra {

using PendingConfirms = std::unordered_map<std::uint64_t, rt::OneshotSender<bool>>;

inline constexpr std::string_view kModeFileName = "mode.txt";
inline constexpr std::string_view kModeUnattended = "unattended";
inline constexpr std::string_view kModeAdhoc = "adhoc";

// The slot in UnattendedState through which the backend connection answers
// one waiting TURN request.
using TurnReplySender = rt::OneshotSender<std::optional<TurnCredentials>>;
using TurnWaiter = rt::AsyncMutex<std::optional<TurnReplySender>>;

// The clocks and intervals of unattended access; the defaults are the fixed values.
struct UnattendedTimings {
  HeartbeatTimings heartbeat;
  rt::Duration confirm_timeout = std::chrono::seconds(60);
  rt::Duration resume_pause = std::chrono::seconds(3);
  // The wait between two resume attempts, given resume_pause; empty: a sleep.
  std::function<rt::Task<void>(rt::Duration)> resume_wait;
  // The monotonic clock of the lockout; empty: steady_clock::now.
  std::function<MonotonicTime()> clock;

  MonotonicTime now() const { return clock ? clock() : std::chrono::steady_clock::now(); }
};

// Whether a stream runs on this device, and since when it has run or has not,
// as the session's start and teardown report it. The event task's join grant
// reads it to tell when the stream it let through has ended.
struct LocalStream {
  bool running = false;
  MonotonicTime since{};
  // How many streams have started so far: a grant tells by it which streams
  // started after its "ok".
  std::uint64_t starts = 0;
};

class LocalStreamRecord {
 public:
  void started(MonotonicTime now);
  void ended(MonotonicTime now);
  LocalStream get() const;

 private:
  mutable std::mutex mutex_;
  LocalStream stream_;
};

struct UnattendedState {
  // Present while an unattended session is active.
  std::shared_ptr<rt::AsyncMutex<std::optional<HeartbeatSender>>> session;
  std::shared_ptr<rt::AsyncMutex<LocalLockout>> lockout;
  // Confirmations the person has not answered yet, by id.
  std::shared_ptr<rt::AsyncMutex<PendingConfirms>> pending_confirms;
  // Confirmation ids run 1, 2, 3 ... for the life of the process.
  std::shared_ptr<std::atomic<std::uint64_t>> next_confirm_id;
  // The one-shot that waits for TURN credentials from the backend connection.
  std::shared_ptr<TurnWaiter> turn_waiter;
  // Shared with the session, whether or not an unattended session is active.
  std::shared_ptr<LocalStreamRecord> local_stream;
  std::shared_ptr<const UnattendedTimings> timings;
};

UnattendedState new_unattended_state(UnattendedTimings timings = {});

// ---- Session ----

// Stops the active session, if any; the sink is cleared only when it is this session's.
rt::Task<void> unattended_stop(UnattendedState state, std::shared_ptr<UnattendedSink> outbound);
rt::Task<bool> unattended_is_active(UnattendedState state);
// Empties the session slot and the sink only while they still belong to sender's queue.
rt::Task<void> release_session_slot(UnattendedState state, std::shared_ptr<UnattendedSink> outbound,
                                    HeartbeatSender sender);
// Withdraws every pending confirmation (their time-out tasks see "withdrawn").
rt::Task<void> clear_unattended_map(UnattendedState state);
// The session published a stream, or took its published stream down; at the
// state's clock.
void note_stream_started(const UnattendedState& state);
void note_stream_ended(const UnattendedState& state);

// Asks the backend for TURN credentials over the session's connection and
// waits up to `limit` for the event task to hand the answer over through
// `turn_waiter`. A newer request takes the slot over (the older one ends at
// once); a request that gives up empties the slot only while it still holds
// its own reply sender. Every failure is an absent result; nothing is logged.
rt::Task<std::optional<TurnCredentials>> request_turn_via_heartbeat(
    HeartbeatSender sender, std::shared_ptr<TurnWaiter> turn_waiter,
    rt::Duration limit = std::chrono::seconds(3));

// ---- Mode file and queries (synchronous, for the main thread) ----

std::expected<std::filesystem::path, std::string> mode_file_path(const AppHandle& app);
// True when mode.txt in the folder holds "unattended" once white space is
// trimmed; false for any other content and for a missing or unreadable file.
bool mode_file_says_unattended(const std::filesystem::path& data_dir);
// "unattended" when the trimmed content is exactly that; "adhoc" otherwise and without a file.
std::expected<std::string, std::string> unattended_get_mode(const AppHandle& app);
// Stores "unattended" for exactly that value and "adhoc" for anything else.
std::expected<void, std::string> unattended_set_mode(const AppHandle& app, std::string_view mode);
// The stored device identifier, nullopt when none is stored.
std::expected<std::optional<std::string>, std::string> unattended_is_paired(const AppHandle& app);
std::expected<bool, std::string> unattended_is_password_set(const AppHandle& app);
// Hashes on the blocking pool and replaces the password file.
rt::Task<std::expected<void, std::string>> unattended_set_password(App app, std::string password);

}  // namespace tuvra
