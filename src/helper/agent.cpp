/*
 * Runs the input helper agent for one session. run_agent checks the session id, takes a
 * per-session lock file, holds the input display, then serves one client per pass for as long as
 * keep_serving allows. Each client is accepted on a listening socket that is removed right after
 * the accept. The client is then checked by its credentials: the same uid, the agent's session,
 * and an executable at the expected path under the Program Files folder. The path helpers
 * normalise slashes so that comparison is exact.
 */
#include "helper/agent.hpp"

namespace tuvra::helper {

// Collapses runs of '/' and drops trailing ones: "a//b/" becomes "a/b" and "/" becomes empty.
// Other characters, case included, are compared unchanged.
std::string normalize_client_path(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out.push_back(c);
  }
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

// "a" + "b" gives "a/b", "a/" + "b" gives "a/b", and "" + "b" gives "b".
std::string join_path(std::string_view first, std::string_view second) {
  std::string out(first);
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out.append(second);
  return out;
}

std::string program_files_folder(const Getenv& getenv) {
  // ProgramW6432 is tried first. A variable that is set but empty still wins over the default.
  for (const char* name : {"ProgramW6432", "ProgramFiles"}) {
    if (const char* value = getenv(name)) return value;
  }
  return std::string(kDefaultProgramFiles);
}

bool expected_client_path(std::string_view image_path, std::string_view program_files) {
  std::string expected = join_path(join_path(program_files, kSharerFolder), kSharerExecutable);
  return normalize_client_path(image_path) == normalize_client_path(expected);
}

std::expected<platform::UniqueFd, int> accept_client(int listener, const AcceptCall& accept) {
  for (;;) {
    auto client = accept(listener);
    // Transient errors are retried at once without a pause; any other error or a client is
    // returned.
    if (client || !platform::RetryPause::transient(client.error())) return client;
  }
}

namespace {

bool in_agent_session(pid_t pid, const ClientCheck& check) {
  auto session = check.inspector.session(pid);
  if (!session) return false;
  // A known session must equal the agent's. A pid with no session falls back to the active
  // session.
  if (*session) return **session == check.agent_session;
  auto active = check.inspector.active_session();
  return active && *active == check.agent_session;
}

}  // namespace

// Checks run in order and the first failure rejects: credentials, uid, executable, session, path.
bool verify_client(int fd, const ClientCheck& check) {
  auto peer = check.inspector.credentials(fd);
  if (!peer) return false;
  // Only the session's own user may drive its keyboard and mouse.
  if (peer->uid != check.agent_uid) return false;
  auto image = check.inspector.executable(peer->pid);
  if (!image) return false;
  if (!in_agent_session(peer->pid, check)) return false;
  return expected_client_path(*image, program_files_folder(check.getenv));
}

namespace {

constexpr std::string_view kLogTarget = "morvik_vodar_davezevo::agent";

// One client per pass. The listening socket exists only until a client is
// taken: while that client is served, a second one finds no server and
// injects by itself.
void serve_one_client(const AgentConfig& config, const ClientCheck& check, platform::RetryPause& socket_pause,
                      platform::RetryPause& accept_pause) {
  auto listener = platform::listen_helper_socket(config.socket_path);
  if (!listener) {
    config.write_error_line(std::string(kPipeCreateFailed) + listener.error());
    socket_pause.rest();
    return;
  }
  // Resets the socket pause after a successful listen.
  socket_pause.succeeded();
  auto client = accept_client(listener->get(), config.accept);
  // The listener is closed and its socket removed before verification, so a rejected client also
  // ends the pass.
  listener->reset();
  platform::remove_helper_socket(config.socket_path);
  if (!client) {
    accept_pause.after_failure(client.error());
    return;
  }
  if (!verify_client(client->get(), check) || !platform::admit_helper_client(client->get())) return;
  std::unique_ptr<platform::InputDesktop> desktop = config.input_desktop();
  serve_client(client->get(), *desktop, config.limits);
}

}  // namespace

void run_agent(const AgentConfig& config) {
  auto session = config.own_session();
  if (!session || !platform::valid_session_id(*session)) return;
  // Without a configured lock folder, the socket's own folder is used.
  std::filesystem::path lock_dir =
      config.lock_dir.empty() ? std::filesystem::path(config.socket_path).parent_path() : config.lock_dir;
  // Held for the rest of the process's life.
  auto lock =
      platform::acquire_session_lock(lock_dir / (std::string(kAgentLockName) + "-" + *session + ".lock"));
  // Without the session lock the agent ends at once.
  if (!lock) return;

  auto held = config.hold_input_display();
  if (!held) {
    // The error prefix names whether opening or selecting the display failed.
    bool opening = held.error().step == platform::DisplayHoldError::Open;
    config.write_error_line(std::string(opening ? kDisplayOpenFailed : kDisplaySelectFailed) +
                            held.error().text);
    return;
  }

  ClientCheck check{config.inspector, *session, config.own_uid, config.getenv};
  platform::RetryPause socket_pause(std::string(kLogTarget), "making the helper socket", config.socket_pause);
  platform::RetryPause accept_pause(std::string(kLogTarget), "accept on the helper socket",
                                    config.accept_pause);
  // With no keep_serving function set, the loop never ends.
  while (!config.keep_serving || config.keep_serving()) {
    serve_one_client(config, check, socket_pause, accept_pause);
  }
}

}  // namespace tuvra::helper
