/*
 * Starts one unattended session, and retries that start when the program launches.
 * start_unattended_session holds the session slot's lock from the check for an existing session
 * until the new sender is stored. In between it gathers inputs through session_inputs, spawns the
 * heartbeat, installs it as the way back and spawns the event task. maybe_resume_on_launch uses
 * the mode file, identifier file and password file to decide whether to spawn resume_on_launch,
 * which repeats the start with pauses.
 */
#include "unattended/start.hpp"

#include <fmt/format.h>

#include "log/debug_log.hpp"
#include "net/backend_url.hpp"
#include "unattended/device_password.hpp"
#include "unattended/events.hpp"
#include "unattended/identity_store.hpp"

namespace tuvra {
namespace {

// The checks of a start, in their fixed order; what the session needs.
struct SessionInputs {
  DeviceCredentials credentials;
  std::filesystem::path password_path;
  std::string url;
};

// The order is data folder, credentials, password path, password set, then backend URL; the first
// failure's text is returned and the later checks do not run.
rt::Task<std::expected<SessionInputs, std::string>> session_inputs(const AppHandle& app) {
  using Result = std::expected<SessionInputs, std::string>;
  auto dir = app_data_dir(app);
  if (!dir) co_return Result(std::unexpect, dir.error());
  auto credentials = co_await load_device_credentials(*dir);
  if (!credentials) co_return Result(std::unexpect, credentials.error());
  auto password_path = device_password_path(app);
  if (!password_path) co_return Result(std::unexpect, password_path.error());
  if (!device_password_is_set(*password_path)) co_return Result(std::unexpect, std::string(kPasswordNotSet));
  auto url = backend_ws_url();
  if (!url) co_return Result(std::unexpect, url.error());
  co_return SessionInputs{std::move(*credentials), std::move(*password_path), std::move(*url)};
}

}  // namespace

rt::Task<std::expected<void, std::string>> start_unattended_session(
    App app, UnattendedState state, std::shared_ptr<UnattendedSink> outbound) {
  using Result = std::expected<void, std::string>;
  // Held to the end, so two starts never interleave.
  auto session = co_await state.session->lock();
  // Any sender in the slot means a session is running; the start fails and leaves that session
  // untouched.
  if (*session) co_return Result(std::unexpect, std::string(kAlreadyActive));
  auto inputs = co_await session_inputs(*app);
  if (!inputs) co_return Result(std::unexpect, std::move(inputs.error()));

  auto config = heartbeat_config(std::move(inputs->url), std::move(inputs->credentials.device_id),
                                 std::move(inputs->credentials.token), state.timings->heartbeat);
  auto [sender, events] = spawn_heartbeat(std::move(config));
  // The way back is installed before the event task starts, and the slot is filled last, all while
  // the slot's lock is held.
  co_await outbound->install_heartbeat_sink(sender);
  rt::spawn(unattended_event_task(app, std::move(inputs->password_path), std::move(events), sender, state,
                                  outbound),
            "unattended-events");
  *session = std::move(sender);
  co_return Result();
}

void maybe_resume_on_launch(App app, UnattendedState state, std::shared_ptr<UnattendedSink> outbound) {
  auto data_dir = app->app_data_dir();
  if (!data_dir || !mode_file_says_unattended(*data_dir)) return;

  bool paired = false;
  if (auto dir = app_data_dir(*app)) {
    auto id = read_device_id(*dir);
    // The device counts as paired when the identifier file exists and was read, even if it is
    // empty; a read error counts as not paired.
    paired = id && id->has_value();
  }
  auto password_path = device_password_path(*app);
  bool password_set = password_path && device_password_is_set(*password_path);
  if (paired && password_set) {
    // The start is spawned, so launch returns at once instead of waiting on the backend.
    rt::spawn(resume_on_launch(std::move(app), std::move(state), std::move(outbound)), "unattended-resume");
    return;
  }
  debug_log(
      fmt::format("[unattended] not resumed on launch: paired={} password_set={}", paired, password_set));
}

rt::Task<void> resume_on_launch(App app, UnattendedState state, std::shared_ptr<UnattendedSink> outbound) {
  // Stops at the first success. After the last failure it still pauses once before ending.
  for (std::uint32_t n = 1; n <= kResumeAttempts; ++n) {
    auto started = co_await start_unattended_session(app, state, outbound);
    if (started) {
      debug_log(fmt::format("[unattended] resumed on launch (attempt {})", n));
      co_return;
    }
    debug_log(
        fmt::format("[unattended] resume attempt {}/{} failed: {}", n, kResumeAttempts, started.error()));
    // A resume_wait set in timings replaces rt::sleep for the pause.
    if (state.timings->resume_wait) {
      co_await state.timings->resume_wait(state.timings->resume_pause);
    } else {
      co_await rt::sleep(state.timings->resume_pause);
    }
  }
}

}  // namespace tuvra
