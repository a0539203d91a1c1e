// The service: keeps one agent running in the login session in front of the
// console. Once a second (or at once on a stop) it looks at the console's
// session and its agent, and starts, replaces or ends the agent as needed.
// The agent is this executable again, with "--agent", as the session's user
// on the session's display; what it writes reaches the service's own standard
// error only through the service (agent_output.hpp).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "helper/agent_output.hpp"
#include "platform/agent_process.hpp"
#include "platform/login_session.hpp"
#include "platform/os_error.hpp"
#include "platform/service_manager.hpp"
#include "rt/channel.hpp"

namespace tuvra::helper {

inline constexpr std::string_view kServiceName = "MorvikVodarDavezevo";
inline constexpr std::uint32_t kNoError = 0;
inline constexpr std::uint32_t kErrorCallNotImplemented = 120;

inline constexpr std::string_view kServiceFailed = "Morvik Vodar Yardımcı hizmet hatası: ";
inline constexpr std::string_view kAgentLaunchFailed = "Yardımcı ajan başlatılamadı: ";
inline constexpr std::string_view kUiAccessFailed = "UIAccess ayarlanamadı: ";

struct StopMessage {};

// Stop and shutdown queue one stop message (a failed send is ignored);
// interrogate changes nothing; every other control is not implemented.
std::uint32_t service_control_handler(std::uint32_t control, const rt::Sender<StopMessage>& stop);

struct AgentProcess {
  std::string session_id;
  pid_t process = 0;
  // Relays the agent's output; none when the launch gave no output to read.
  std::unique_ptr<AgentOutputReader> output;
};

struct LaunchedAgent {
  pid_t process = 0;
  uid_t uid = 0;
  platform::UniqueFd output;  // the agent's standard output and error
};

// Starts the agent in `session`.
std::expected<LaunchedAgent, std::string> launch_agent(const std::string& session);
// The same with the agent's program named: this executable in launch_agent,
// a stand-in in tests.
std::expected<LaunchedAgent, std::string> launch_agent_program(const std::string& session,
                                                               const std::string& executable);

struct SupervisionHooks {
  std::function<std::optional<std::string>()> active_console_session = platform::active_console_session;
  std::function<std::expected<LaunchedAgent, std::string>(const std::string& session)> launch_agent =
      helper::launch_agent;
  std::function<platform::ChildState(pid_t)> poll_agent = platform::poll_child;
  std::function<void(pid_t)> terminate_agent = platform::kill_child;
  // The service's own lines, and the agent's as AgentOutputRelay makes them.
  std::function<void(std::string_view)> write_error_line = platform::write_stderr_line;
  AgentOutputLimits agent_output;
  std::chrono::milliseconds tick{1000};
};

// Ends and forgets the tracked agent, if any, and then its output's reader.
void stop_agent(std::optional<AgentProcess>& agent, const SupervisionHooks& hooks);

// One look at the console: keeps a live agent of the console's session,
// otherwise ends the tracked one and (with a session attached) starts anew.
void supervision_step(std::optional<AgentProcess>& agent, const SupervisionHooks& hooks);

// One step per tick until a stop message arrives; `agent` is left to the caller.
void supervise(rt::Receiver<StopMessage>& stop, std::optional<AgentProcess>& agent,
               const SupervisionHooks& hooks);

// The service's main function: handler, running report, supervision, the
// agent's end and the stopped report.
void service_main(platform::ServiceContext& context, const SupervisionHooks& hooks = {});

}  // namespace tuvra::helper
