// The agent: the screen helper started with "--agent" in a login session. It
// makes sure it is its session's only agent, takes hold of the session's
// display, and then serves the helper socket for ever, one client at a time,
// reading only a client that is the desktop program installed in its fixed
// folder, running under the agent's user in the agent's session (or, while
// that session is the one in front of seat0, outside every session). A client
// that passes is told so with one byte; nothing else is ever sent back.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "helper/client_connection.hpp"
#include "platform/helper_listener.hpp"
#include "platform/helper_socket.hpp"
#include "platform/input_desktop.hpp"
#include "platform/login_session.hpp"
#include "platform/os_error.hpp"
#include "platform/retry_pause.hpp"

namespace tuvra::helper {

// Where the desktop program must be installed to be served: the Program
// Files folder (ProgramW6432, else ProgramFiles, else /opt), its folder
// "Morvik Vodar" and in it the executable "tuvra_sharer".
inline constexpr std::string_view kDefaultProgramFiles = "/opt";
inline constexpr std::string_view kSharerFolder = "Morvik Vodar";
inline constexpr std::string_view kSharerExecutable = "tuvra_sharer";
inline constexpr std::string_view kAgentLockName = "MorvikVodarDavezevoAjan";

inline constexpr std::string_view kDisplayOpenFailed = "Etkileşimli pencere istasyonu açılamadı: ";
inline constexpr std::string_view kDisplaySelectFailed = "Etkileşimli pencere istasyonu seçilemedi: ";
inline constexpr std::string_view kPipeCreateFailed = "Girdi kanalı oluşturulamadı: ";

inline constexpr std::chrono::milliseconds kSocketRetryFirst = std::chrono::seconds(1);
inline constexpr std::chrono::milliseconds kSocketRetryLongest = std::chrono::minutes(1);

using Getenv = std::function<const char*(const char*)>;

// Runs of "/" become one and trailing "/" go. Linux file names tell letter
// case and "\" apart, so both stay as they are.
std::string normalize_client_path(std::string_view path);
// "/" between the two unless the first is empty or already ends with "/".
std::string join_path(std::string_view first, std::string_view second);
std::string program_files_folder(const Getenv& getenv);
bool expected_client_path(std::string_view image_path, std::string_view program_files);

// How the agent learns about a connected client; tests swap parts of it.
struct ClientInspector {
  std::function<std::expected<platform::PeerCredentials, std::string>(int fd)> credentials =
      platform::peer_credentials;
  std::function<std::expected<std::string, std::string>(pid_t)> executable = platform::process_executable;
  std::function<std::expected<std::optional<std::string>, std::string>(pid_t)> session =
      platform::session_of_process;
  std::function<std::optional<std::string>()> active_session = platform::active_console_session;
};

struct ClientCheck {
  ClientInspector inspector;
  std::string agent_session;
  uid_t agent_uid = 0;
  Getenv getenv = [](const char* name) { return std::getenv(name); };
};

// One wait for a client; the error is errno.
using AcceptCall = std::function<std::expected<platform::UniqueFd, int>(int listener)>;

// Waits for a client on the listening socket. A wait cut short is made again
// on the same socket; any other failure comes back as its errno.
std::expected<platform::UniqueFd, int> accept_client(
    int listener, const AcceptCall& accept = platform::accept_helper_client);

// True only when every check passes: the agent's user, the installed program,
// and the agent's session. Programs that GNOME or KDE start (from the
// launcher, autostart or their terminals) live in the user's service manager
// outside every login session; such a client counts as the agent's session
// while that session is the active one of seat0.
bool verify_client(int fd, const ClientCheck& check);

struct AgentConfig {
  std::string socket_path = platform::helper_socket_path();
  std::filesystem::path lock_dir;  // empty: the socket's folder
  std::function<std::optional<std::string>()> own_session = platform::own_login_session;
  uid_t own_uid = ::geteuid();
  ClientInspector inspector;
  Getenv getenv = [](const char* name) { return std::getenv(name); };
  std::function<std::expected<std::unique_ptr<platform::DisplayHold>, platform::DisplayHoldError>()>
      hold_input_display = platform::hold_input_display;
  std::function<std::unique_ptr<platform::InputDesktop>()> input_desktop = [] {
    return platform::x11_input_desktop();
  };
  // Between passes while the socket cannot be made (no runtime folder yet,
  // say): growing, since the failure line is written before each pause.
  platform::RetryPauseConfig socket_pause{
      .pause = kSocketRetryFirst, .longest_pause = kSocketRetryLongest, .sleep = {}, .note = {}};
  AcceptCall accept = platform::accept_helper_client;
  // Between passes after a failed accept that would fail again at once.
  platform::RetryPauseConfig accept_pause;
  std::function<void(std::string_view)> write_error_line = platform::write_stderr_line;
  // Asked before every pass; empty serves for ever.
  std::function<bool()> keep_serving;
  ClientLimits limits;
};

// Returns only when the agent ends early (another agent holds the session,
// no session, no display), or when keep_serving says so.
void run_agent(const AgentConfig& config = {});

}  // namespace tuvra::helper
