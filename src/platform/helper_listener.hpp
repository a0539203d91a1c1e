// The agent's side of the helper socket: one listening socket made before
// each client and removed once the client is taken, so a second client finds
// no server while one is served and falls back to injecting by itself; the
// peer's credentials and executable for the client check; and the lock that
// keeps one agent per login session.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>

#include "platform/helper_socket.hpp"

namespace tuvra::platform {

// Binds and listens at `path` (mode 0600, no backlog beyond the one client).
// A socket file left behind by an earlier agent is replaced; any other kind of
// file there is left alone and the call fails.
std::expected<UniqueFd, std::string> listen_helper_socket(const std::string& path);

// Blocks until a client connects; one call, so a signal or a dropped
// connection comes back as its errno for the caller to try again.
std::expected<UniqueFd, int> accept_helper_client(int listener);

// Tells a client that passed the checks that it is served (the one byte of
// kHelperAdmitted); a client that does not get it injects by itself.
std::expected<void, std::string> admit_helper_client(int fd);

// Removes the socket file; a missing one is fine.
void remove_helper_socket(const std::string& path);

struct PeerCredentials {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};

// What the kernel recorded about the peer when it connected.
std::expected<PeerCredentials, std::string> peer_credentials(int fd);

// The file a process runs, as the kernel names it (/proc/PID/exe).
std::expected<std::string, std::string> process_executable(pid_t pid);

enum class SessionLockError { AlreadyHeld, Failed };

// An exclusive lock on `path` (created 0600, never through a symbolic link),
// held until the returned descriptor is closed or the process ends.
std::expected<UniqueFd, SessionLockError> acquire_session_lock(const std::filesystem::path& path);

}  // namespace tuvra::platform
