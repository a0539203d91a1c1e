/*
 * Builds control-group folders in which libsystemd finds a test process's login session. It
 * locates the unified hierarchy in mountinfo and PID 1's group inside it, then makes a slice named
 * after this process's PID under that group. Before returning the object, it forks a probe into
 * session 1's scope and checks that libsystemd reports "1" for it. session_scope and app_scope
 * create nested folders on demand through make, and the destructor removes the whole tree
 * depth-first.
 */
#include "support/session_cgroup.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "platform/login_session.hpp"
#include "support/patience.hpp"

namespace tuvra::test {

namespace fs = std::filesystem;

namespace {

// Where the unified hierarchy is mounted, from /proc/self/mountinfo.
std::string unified_mount() {
  std::ifstream mounts("/proc/self/mountinfo");
  for (std::string line; std::getline(mounts, line);) {
    std::istringstream fields(line);
    std::vector<std::string> words;
    for (std::string w; fields >> w;) words.push_back(w);
    for (std::size_t i = 0; i + 1 < words.size(); ++i) {
      // In a mountinfo line the optional fields end at "-", followed by the filesystem type; the
      // fifth word (index 4) is the mount point. In "... 0:26 / /sys/fs/cgroup rw - cgroup2 ..."
      // that is "/sys/fs/cgroup".
      if (words[i] == "-" && words[i + 1] == "cgroup2" && words.size() > 4) return words[4];
    }
  }
  return "";
}

// libsystemd reads a process's unit path below the control group of PID 1
// (without its "init.scope").
std::string top_of_pid1() {
  std::ifstream groups("/proc/1/cgroup");
  for (std::string line; std::getline(groups, line);) {
    if (!line.starts_with("0::")) continue;
    std::string path = line.substr(3);
    // "0::/init.scope" becomes "", so the slice goes straight under the mount; "0::/a/init.scope"
    // becomes "/a".
    if (path.ends_with("/init.scope")) path.resize(path.size() - std::string("/init.scope").size());
    return path;
  }
  return "/";
}

void remove_tree(const fs::path& dir) {
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(dir, ignored)) {
    // Children are removed first because rmdir fails on a group that still has child groups;
    // symlinks are not followed.
    if (entry.is_directory(ignored) && !entry.is_symlink(ignored)) remove_tree(entry.path());
  }
  // A group whose last process has only just been reaped may still be busy for a moment.
  eventually([&] { return ::rmdir(dir.c_str()) == 0 || errno != EBUSY; });
}

bool move_into(const fs::path& group, pid_t pid) {
  std::ofstream procs(group / "cgroup.procs");
  procs << pid << std::flush;
  // A write the kernel refuses leaves the stream failed once it is flushed, which is why the flush
  // comes before the check.
  return static_cast<bool>(procs);
}

}  // namespace

std::expected<std::unique_ptr<SessionCgroups>, std::string> SessionCgroups::create() {
  std::string mount = unified_mount();
  if (mount.empty()) return std::unexpected(std::string("no unified control-group hierarchy is mounted"));
  // For example, "/sys/fs/cgroup" + "" + "tuvra-test-4242.slice".
  fs::path root = fs::path(mount + top_of_pid1()) / ("tuvra-test-" + std::to_string(::getpid()) + ".slice");
  std::error_code error;
  fs::create_directory(root, error);
  if (error) return std::unexpected("cannot make " + root.string() + ": " + error.message());
  std::unique_ptr<SessionCgroups> groups(new SessionCgroups(root));

  // A process put into session 1's scope must be seen in session 1 by libsystemd.
  pid_t probe = ::fork();
  // The child only waits for the SIGKILL below; _exit keeps it from running the parent's exit
  // handlers.
  if (probe == 0) {
    ::pause();
    ::_exit(0);
  }
  bool moved = move_into(groups->session_scope("1"), probe);
  auto seen = tuvra::platform::session_of_process(probe);
  ::kill(probe, SIGKILL);
  ::waitpid(probe, nullptr, 0);
  // The probe is killed and reaped before either failure returns, and returning drops groups,
  // which removes the tree.
  if (!moved) return std::unexpected("cannot move a process into " + groups->session_scope("1").string());
  // The lookup must succeed, find a session, and name exactly "1".
  if (!seen || !*seen || **seen != "1") {
    return std::unexpected(std::string("libsystemd does not read sessions from ") + mount);
  }
  return groups;
}

SessionCgroups::~SessionCgroups() { remove_tree(root_); }

fs::path SessionCgroups::make(const fs::path& relative) {
  fs::path dir = root_ / relative;
  std::error_code ignored;
  // Errors are ignored here; a missing folder surfaces when writing cgroup.procs into it.
  fs::create_directories(dir, ignored);
  return dir;
}

// For example, id "1" gives root/session-1.scope.
fs::path SessionCgroups::session_scope(const std::string& id) { return make("session-" + id + ".scope"); }

fs::path SessionCgroups::app_scope() {
  return make(fs::path("user@" + std::to_string(::geteuid()) + ".service") / "app.slice" /
              "app-tuvra-test.scope");
}

}  // namespace tuvra::test
