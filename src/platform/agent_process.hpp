// Starting, watching and ending a child process that runs as another user:
// the screen helper service starts its agent this way in the console
// session's user account.
#pragma once

#include <sys/types.h>

#include <expected>
#include <string>
#include <vector>

#include "platform/helper_socket.hpp"

namespace tuvra::platform {

struct UserAccount {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;  // supplementary groups, the primary one included
  std::string name;
  std::string home;
};

std::expected<UserAccount, std::string> user_account(uid_t uid);

struct SpawnRequest {
  std::string executable;
  std::vector<std::string> argv;  // argv[0] included
  std::vector<std::string> env;   // "NAME=value"
  UserAccount user;               // the process runs with these ids only
  std::string working_directory;  // "/" when it cannot be entered
};

struct SpawnedProcess {
  pid_t pid = 0;
  // The read end of a pipe that is the child's standard output and error:
  // nothing the child writes reaches the caller's own streams unread.
  UniqueFd output;
};

// Starts the process with the user's ids (groups, then group, then user) and
// an empty signal mask. Fails with the text of the step that failed in the
// child, up to and including the exec.
std::expected<SpawnedProcess, std::string> spawn_as_user(const SpawnRequest& request);

enum class ChildState { Running, Ended, Failed };

// Without waiting. An ended child is not reaped here, so its id cannot be
// given to another process before kill_child.
ChildState poll_child(pid_t pid);

// Kills the child at once (an ended one is only reaped); failures are ignored.
void kill_child(pid_t pid);

// The running executable's path.
std::expected<std::string, std::string> own_executable_path();

// The current environment, without the entries named.
std::vector<std::string> environment_without(const std::vector<std::string>& names);

}  // namespace tuvra::platform
