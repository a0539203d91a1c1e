#include "helper/service.hpp"

#include <sys/stat.h>

#include <limits>

#include "platform/helper_socket.hpp"

namespace tuvra::helper {

namespace {

// Entries of the service's environment that the agent gets from its session instead.
const std::vector<std::string> kSessionVariables = {
    "NOTIFY_SOCKET", "DISPLAY", "XAUTHORITY", "XDG_SESSION_ID", "XDG_RUNTIME_DIR", "HOME", "USER", "LOGNAME"};

bool is_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::uint32_t service_control_handler(std::uint32_t control, const rt::Sender<StopMessage>& stop) {
  switch (control) {
    case platform::kControlStop:
    case platform::kControlShutdown:
      (void)stop.try_send(StopMessage{});
      return kNoError;
    case platform::kControlInterrogate:
      return kNoError;
    default:
      return kErrorCallNotImplemented;
  }
}

std::expected<LaunchedAgent, std::string> launch_agent(const std::string& session) {
  auto executable = platform::own_executable_path();
  if (!executable) return std::unexpected(executable.error());
  return launch_agent_program(session, *executable);
}

std::expected<LaunchedAgent, std::string> launch_agent_program(const std::string& session,
                                                               const std::string& executable) {
  auto uid = platform::session_uid(session);
  if (!uid) return std::unexpected(uid.error());
  auto user = platform::user_account(*uid);
  if (!user) return std::unexpected(user.error());
  auto display = platform::session_display(session, *uid);
  // Finding the session's display is this platform's step of giving the agent UI access; hence the text.
  if (!display) return std::unexpected(std::string(kUiAccessFailed) + display.error());
  if (display->xauthority.empty() && is_file(user->home + "/.Xauthority")) {
    display->xauthority = user->home + "/.Xauthority";
  }

  platform::SpawnRequest request;
  request.executable = executable;
  request.argv = {executable, "--agent"};
  request.env = platform::environment_without(kSessionVariables);
  request.env.push_back("DISPLAY=" + display->display);
  if (!display->xauthority.empty()) request.env.push_back("XAUTHORITY=" + display->xauthority);
  request.env.push_back("XDG_SESSION_ID=" + session);
  // The agent makes its socket and lock file in the user's own runtime
  // folder, where the desktop program looks; the service touches nothing there.
  request.env.push_back("XDG_RUNTIME_DIR=" + platform::user_runtime_dir(user->uid));
  request.env.push_back("HOME=" + user->home);
  request.env.push_back("USER=" + user->name);
  request.env.push_back("LOGNAME=" + user->name);
  request.working_directory = user->home;
  request.user = std::move(*user);
  auto spawned = platform::spawn_as_user(request);
  if (!spawned) return std::unexpected(spawned.error());
  return LaunchedAgent{spawned->pid, request.user.uid, std::move(spawned->output)};
}

void stop_agent(std::optional<AgentProcess>& agent, const SupervisionHooks& hooks) {
  std::optional<AgentProcess> taken = std::exchange(agent, std::nullopt);
  if (!taken) return;
  hooks.terminate_agent(taken->process);
  // Only now: the reader relays what the ended agent wrote last, and ends.
  taken->output.reset();
}

void supervision_step(std::optional<AgentProcess>& agent, const SupervisionHooks& hooks) {
  std::optional<std::string> console = hooks.active_console_session();
  if (!console) {
    stop_agent(agent, hooks);
    return;
  }
  if (agent && agent->session_id == *console &&
      hooks.poll_agent(agent->process) == platform::ChildState::Running) {
    return;
  }
  stop_agent(agent, hooks);
  auto launched = hooks.launch_agent(*console);
  if (!launched) {
    hooks.write_error_line(std::string(kAgentLaunchFailed) + launched.error());
    return;
  }
  std::unique_ptr<AgentOutputReader> reader;
  if (launched->output) {
    auto started =
        AgentOutputReader::start(std::move(launched->output),
                                 AgentOutputRelay(launched->uid, hooks.agent_output, hooks.write_error_line));
    if (!started) {
      // An agent whose output nobody reads would block on its first full pipe.
      hooks.terminate_agent(launched->process);
      hooks.write_error_line(std::string(kAgentLaunchFailed) + started.error());
      return;
    }
    reader = std::move(*started);
  }
  agent = AgentProcess{*console, launched->process, std::move(reader)};
}

void supervise(rt::Receiver<StopMessage>& stop, std::optional<AgentProcess>& agent,
               const SupervisionHooks& hooks) {
  for (;;) {
    auto received = stop.recv_blocking_for(hooks.tick);
    // A stop message, or no sender left that could ever send one.
    if (received || received.error() == rt::TryRecvError::Closed) return;
    supervision_step(agent, hooks);
  }
}

void service_main(platform::ServiceContext& context, const SupervisionHooks& hooks) {
  auto [stop_sender, stop_receiver] = rt::channel<StopMessage>(std::numeric_limits<std::size_t>::max());
  auto registered =
      context.register_control_handler([sender = std::move(stop_sender)](std::uint32_t control) {
        return service_control_handler(control, sender);
      });
  if (!registered) {
    hooks.write_error_line(std::string(kServiceFailed) + registered.error());
    return;
  }
  if (auto running = context.report_status(platform::ServiceStatus::Running); !running) {
    hooks.write_error_line(std::string(kServiceFailed) + running.error());
    return;
  }
  std::optional<AgentProcess> agent;
  supervise(stop_receiver, agent, hooks);
  stop_agent(agent, hooks);
  if (auto stopped = context.report_status(platform::ServiceStatus::Stopped); !stopped) {
    hooks.write_error_line(std::string(kServiceFailed) + stopped.error());
  }
}

}  // namespace tuvra::helper
