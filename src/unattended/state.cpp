/*
 * Builds the shared state of unattended access and implements the commands around it.
 * new_unattended_state gives each part its own shared pointer, so copies of UnattendedState all
 * share them. The session slot, guarded by an async mutex, holds the running session's heartbeat
 * sender; unattended_stop and release_session_slot empty it. The turn waiter pairs one TURN
 * request with its reply, the stream record keeps local stream starts and ends under a plain
 * mutex, and the mode and pairing queries read files in the app data folder.
 */
#include "unattended/state.hpp"

#include "platform/small_file.hpp"
#include "rt/replace_then_drop.hpp"
#include "rt/timeout.hpp"
#include "text/unicode.hpp"
#include "unattended/device_password.hpp"
#include "unattended/identity_store.hpp"

namespace tuvra {
namespace {

std::expected<std::optional<std::string>, std::error_code> read_mode_file(const std::filesystem::path& path) {
  auto text = platform::read_text_file(path);
  if (!text) {
    // A missing mode file means no mode is stored (nullopt), not an error; any other read error is
    // passed on.
    if (text.error() == std::errc::no_such_file_or_directory) return std::optional<std::string>();
    return std::unexpected(text.error());
  }
  return std::optional<std::string>(std::move(*text));
}

// Built outside the co_await: docs/coroutines.md.
auto set_password_job(std::string password, std::filesystem::path path) {
  return [password = std::move(password), path = std::move(path)] {
    return set_device_password(password, path);
  };
}

// White space around the content is ignored; any other content reads as not unattended.
bool says_unattended(std::string_view content) { return text::trim_white_space(content) == kModeUnattended; }

}  // namespace

UnattendedState new_unattended_state(UnattendedTimings timings) {
  UnattendedState s;
  s.session = std::make_shared<rt::AsyncMutex<std::optional<HeartbeatSender>>>();
  s.lockout = std::make_shared<rt::AsyncMutex<LocalLockout>>();
  s.pending_confirms = std::make_shared<rt::AsyncMutex<PendingConfirms>>();
  // Confirm identifiers start at 1.
  s.next_confirm_id = std::make_shared<std::atomic<std::uint64_t>>(1);
  s.turn_waiter = std::make_shared<TurnWaiter>();
  s.local_stream = std::make_shared<LocalStreamRecord>();
  s.timings = std::make_shared<const UnattendedTimings>(std::move(timings));
  return s;
}

rt::Task<void> unattended_stop(UnattendedState state, std::shared_ptr<UnattendedSink> outbound) {
  std::optional<HeartbeatSender> sender;
  {
    auto session = co_await state.session->lock();
    // The slot is emptied under the lock; the stop message and the sink clearing run after the
    // lock is released, so neither runs with the slot locked.
    sender = std::exchange(*session, std::nullopt);
  }
  if (!sender) co_return;
  HeartbeatOutbound stop{HeartbeatOutbound::Stop{}};
  (void)co_await sender->send(std::move(stop));
  co_await outbound->clear_heartbeat_sink(*sender);
}

rt::Task<bool> unattended_is_active(UnattendedState state) {
  auto session = co_await state.session->lock();
  co_return session->has_value();
}

rt::Task<void> release_session_slot(UnattendedState state, std::shared_ptr<UnattendedSink> outbound,
                                    HeartbeatSender sender) {
  {
    auto session = co_await state.session->lock();
    // The slot is emptied only while it still holds this sender's channel, so a newer session's
    // sender stays. The sink is cleared either way, and clear_heartbeat_sink checks its own queue.
    if (*session && (*session)->same_channel(sender)) rt::replace_then_drop(session, *session, std::nullopt);
  }
  co_await outbound->clear_heartbeat_sink(sender);
}

rt::Task<void> clear_unattended_map(UnattendedState state) {
  auto pending = co_await state.pending_confirms->lock();
  rt::replace_then_drop(pending, *pending, PendingConfirms{});
}

void LocalStreamRecord::started(MonotonicTime now) {
  std::lock_guard lock(mutex_);
  // Each start adds one to the start count and ending keeps it, so the count never decreases.
  stream_ = {true, now, stream_.starts + 1};
}

void LocalStreamRecord::ended(MonotonicTime now) {
  std::lock_guard lock(mutex_);
  stream_ = {false, now, stream_.starts};
}

LocalStream LocalStreamRecord::get() const {
  std::lock_guard lock(mutex_);
  return stream_;
}

void note_stream_started(const UnattendedState& state) { state.local_stream->started(state.timings->now()); }

void note_stream_ended(const UnattendedState& state) { state.local_stream->ended(state.timings->now()); }

rt::Task<std::optional<TurnCredentials>> request_turn_via_heartbeat(HeartbeatSender sender,
                                                                    std::shared_ptr<TurnWaiter> turn_waiter,
                                                                    rt::Duration limit) {
  auto [reply_tx, reply_rx] = rt::oneshot<std::optional<TurnCredentials>>();
  {
    auto slot = co_await turn_waiter->lock();
    // A new reply sender replaces any earlier waiting request's sender, so only the newest request
    // can receive an answer.
    rt::replace_then_drop(slot, *slot, std::move(reply_tx));
  }
  HeartbeatOutbound request{
      HeartbeatOutbound::Frame{OutgoingBackendFrame{OutgoingBackendFrame::TurnCredentialsRequest{}}}};
  if (co_await sender.send(std::move(request))) {
    // The wait is bounded by limit; anything other than a received answer within that time leads
    // to giving up below.
    auto answer = co_await rt::timeout(limit, reply_rx.recv());
    if (answer && *answer) co_return std::move(**answer);
  }
  // Gave up: a newer request's sender stays in the slot for its own answer.
  auto slot = co_await turn_waiter->lock();
  // The slot is cleared only if it still holds this request's own reply sender.
  if (*slot && slot->value().pairs_with(reply_rx)) rt::replace_then_drop(slot, *slot, std::nullopt);
  co_return std::nullopt;
}

std::expected<std::filesystem::path, std::string> mode_file_path(const AppHandle& app) {
  auto dir = app_data_dir(app);
  if (!dir) return std::unexpected(dir.error());
  return *dir / kModeFileName;
}

bool mode_file_says_unattended(const std::filesystem::path& data_dir) {
  // Any read error, a missing file included, counts as not unattended.
  auto content = platform::read_text_file(data_dir / kModeFileName);
  return content && says_unattended(*content);
}

std::expected<std::string, std::string> unattended_get_mode(const AppHandle& app) {
  auto path = mode_file_path(app);
  if (!path) return std::unexpected(path.error());
  auto content = read_mode_file(*path);
  if (!content) return std::unexpected("mode file IO: " + content.error().message());
  bool unattended = *content && says_unattended(**content);
  return std::string(unattended ? kModeUnattended : kModeAdhoc);
}

std::expected<void, std::string> unattended_set_mode(const AppHandle& app, std::string_view mode) {
  // Any mode other than exactly kModeUnattended is stored as ad hoc.
  std::string_view value = mode == kModeUnattended ? kModeUnattended : kModeAdhoc;
  auto dir = app_data_dir(app);
  if (!dir) return std::unexpected(dir.error());
  std::error_code ec;
  // The folder is created first, because app_data_dir does not create it.
  std::filesystem::create_directories(*dir, ec);
  if (ec) return std::unexpected("create dir: " + ec.message());
  auto path = mode_file_path(app);
  if (!path) return std::unexpected(path.error());
  if (auto written = platform::write_file_in_place(*path, value); !written)
    return std::unexpected("write mode: " + written.error().message());
  return {};
}

std::expected<std::optional<std::string>, std::string> unattended_is_paired(const AppHandle& app) {
  auto dir = app_data_dir(app);
  if (!dir) return std::unexpected(dir.error());
  auto id = read_device_id(*dir);
  if (!id) return std::unexpected(fmt_account_error(id.error()));
  // nullopt when never paired; otherwise the trimmed identifier, which may be empty.
  return std::move(*id);
}

std::expected<bool, std::string> unattended_is_password_set(const AppHandle& app) {
  auto path = device_password_path(app);
  if (!path) return std::unexpected(path.error());
  return device_password_is_set(*path);
}

rt::Task<std::expected<void, std::string>> unattended_set_password(App app, std::string password) {
  using Result = std::expected<void, std::string>;
  auto path = device_password_path(*app);
  if (!path) co_return Result(std::unexpect, path.error());
  std::expected<void, DevicePasswordError> set;
  // An exception from the blocking job is caught and returned as text instead of propagating out
  // of the command.
  try {
    set = co_await rt::spawn_blocking(set_password_job(std::move(password), *path));
  } catch (const std::exception& e) {
    co_return Result(std::unexpect, std::string("hash task failed: ") + e.what());
  }
  if (!set) co_return Result(std::unexpect, set.error().display());
  co_return Result();
}

}  // namespace tuvra
