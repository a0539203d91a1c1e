// Control groups laid out as logind names them, so that the real
// sd_pid_get_session finds a session (".../session-N.scope") or none (an app
// scope under the user's service manager) for a test's processes. They are
// made at the top of the hierarchy that libsystemd reads, in one folder of
// the test's own, and removed with it.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

namespace tuvra::test {

class SessionCgroups {
 public:
  // Fails with the reason when this machine does not let the test make them
  // or does not read sessions from them.
  static std::expected<std::unique_ptr<SessionCgroups>, std::string> create();
  ~SessionCgroups();
  SessionCgroups(const SessionCgroups&) = delete;
  SessionCgroups& operator=(const SessionCgroups&) = delete;

  // Folders to put a process in (HelperClientProcess::Options::cgroup).
  std::filesystem::path session_scope(const std::string& id);
  // What GNOME or KDE starts from the launcher, autostart or a terminal.
  std::filesystem::path app_scope();

 private:
  explicit SessionCgroups(std::filesystem::path root) : root_(std::move(root)) {}
  std::filesystem::path make(const std::filesystem::path& relative);

  std::filesystem::path root_;
};

}  // namespace tuvra::test
