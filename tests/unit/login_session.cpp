// The console's session that gets a helper agent, over a logind of the
// test's own: chosen by whether the session has an X display, with Wayland
// sessions and text consoles without X counting as none.
#include "platform/login_session.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "platform/helper_socket.hpp"
#include "support/temp_dir.hpp"

namespace {

using tuvra::platform::LogindView;
using tuvra::platform::SessionDisplay;
namespace fs = std::filesystem;

// Each optional field feeds one LogindView callback below; attached is the session id that
// active_console_session_in is expected to return.
struct SessionCase {
  const char* what;
  std::optional<std::string> active;  // seat0's active session
  std::optional<std::string> type;    // nullopt: logind has none
  std::optional<std::string> display;
  std::optional<std::string> attached;
};

TEST(LoginSession, TheConsoleSessionIsOneWithAnXDisplay) {
  // A session is chosen when its type is x11, tty or unspecified and it has an X display. Wayland,
  // mir, a failed type lookup, no display or no active session on seat0 give none.
  const SessionCase cases[] = {
      {"an X11 session", "2", "x11", ":0", "2"},
      {"startx from a text console", "c3", "tty", ":1", "c3"},
      {"a session of unspecified type running X", "4", "unspecified", ":0", "4"},
      {"an X11 session without a display", "2", "x11", std::nullopt, std::nullopt},
      {"a text console", "c3", "tty", std::nullopt, std::nullopt},
      {"a Wayland session with Xwayland", "5", "wayland", ":0", std::nullopt},
      {"a Mir session with Xwayland", "5", "mir", ":0", std::nullopt},
      {"a session without a type", "6", std::nullopt, ":0", std::nullopt},
      {"no session on the seat", std::nullopt, "x11", ":0", std::nullopt},
  };
  for (const auto& c : cases) {
    LogindView logind;
    logind.active_session = [&] { return c.active; };
    logind.type = [&](const std::string&) -> std::expected<std::string, std::string> {
      // The typeless case answers with an error rather than a value, so a failed type lookup has
      // to count as no console session.
      if (!c.type) return std::unexpected(std::string("No data available (os error 61)"));
      return *c.type;
    };
    logind.x_display = [&](const std::string&) { return c.display; };
    EXPECT_EQ(tuvra::platform::active_console_session_in(logind), c.attached) << c.what;
  }
}

// A session's programs name their display in an environment their user
// writes; only a display name is taken, never text that could end a line.
TEST(LoginSession, OnlyADisplayNameIsADisplay) {
  struct Case {
    std::string display;
    bool taken;
  };
  // Accepted: an optional host of letters, digits, dots and dashes that starts with neither dot
  // nor dash, then a colon, a display number and an optional screen number. Rejected: empty or
  // non-digit parts, a second screen part, ten-digit numbers, brackets, slashes, spaces, line
  // ends, escape bytes, an embedded NUL and a host of 254 characters.
  const Case cases[] = {
      {":0", true},
      {":10.1", true},
      {"localhost:10.0", true},
      {"unix:1", true},
      {"host-1.example:0", true},
      {"192.168.1.5:2", true},
      {"", false},
      {":", false},
      {"0", false},
      {":0.", false},
      {":.1", false},
      {":0.1.2", false},
      {":a", false},
      {":-1", false},
      {":1234567890", false},
      {"host::0", false},
      {"[::1]:0", false},
      {"-host:0", false},
      {".host:0", false},
      {"ho st:0", false},
      {"host/unix:0", false},
      {":0\n", false},
      {"x\n<0>forged:0", false},
      {":0\r", false},
      {"\x1b[2J:0", false},
      {std::string(":0\0", 3), false},
      {std::string(254, 'h') + ":0", false},
  };
  for (const auto& c : cases) {
    // PrintToString escapes the control characters and the NUL, so the failing display can be read
    // in the test output.
    EXPECT_EQ(tuvra::platform::valid_x_display(c.display), c.taken) << ::testing::PrintToString(c.display);
  }
}

// logind's reading of /proc/PID/cgroup: the unit below the slices, under PID
// 1's own group, in the unified hierarchy or else in systemd's own.
TEST(LoginSession, TheSessionComesFromTheUnitBelowTheSlices) {
  struct Case {
    const char* what;
    std::string groups;
    std::string init_groups;
    std::optional<std::string> session;
  };
  const std::string user = "/user.slice/user-1000.slice";
  // The session id comes from a session-ID.scope directly under the user's slices, found below PID
  // 1's group with its init.scope removed. For "/lxc/bo/init.scope" the prefix "/lxc/bo" does not
  // match "/lxc/box", so matching is by whole path component. Either the unified "0::" line or the
  // "1:name=systemd:" line is read; a cpu controller's line is not.
  const Case cases[] = {
      {"unified", "0::" + user + "/session-2.scope\n", "0::/init.scope\n", "2"},
      {"a group inside the session's", "0::" + user + "/session-2.scope/sub\n", "0::/init.scope\n", "2"},
      {"legacy", "4:memory:/\n1:name=systemd:" + user + "/session-c3.scope\n0::/\n",
       "1:name=systemd:/init.scope\n0::/\n", "c3"},
      {"hybrid", "1:name=systemd:" + user + "/session-4.scope\n0::" + user + "/session-4.scope\n",
       "1:name=systemd:/init.scope\n0::/init.scope\n", "4"},
      {"a container's tree below PID 1's group", "0::/lxc/box" + user + "/session-5.scope\n",
       "0::/lxc/box/init.scope\n", "5"},
      {"another tree than PID 1's", "0::/lxc/box" + user + "/session-5.scope\n", "0::/lxc/bo/init.scope\n",
       std::nullopt},
      {"the user's service manager", "0::" + user + "/user@1000.service/app.slice/app-x.scope\n",
       "0::/init.scope\n", std::nullopt},
      {"a system service", "0::/system.slice/cron.service\n", "0::/init.scope\n", std::nullopt},
      {"a session scope below a service", "0::/system.slice/x.service/session-6.scope\n", "0::/init.scope\n",
       std::nullopt},
      {"no session id", "0::" + user + "/session-.scope\n", "0::/init.scope\n", std::nullopt},
      {"another controller's line", "3:cpu:" + user + "/session-7.scope\n0::/\n", "0::/\n", std::nullopt},
      {"nothing readable", "", "", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tuvra::platform::session_of_cgroups(c.groups, c.init_groups), c.session) << c.what;
  }
}

// A /proc of the test's own: one folder per process with the control groups
// and the environment that the process would show.
class FakeProc {
 public:
  // Each fake process gets a cgroup file placing it in the given unit under user 1000's slices.
  // The environ file is written in binary so its NUL separators stay as written.
  void add(const std::string& pid, const std::string& session, const std::string& environ) {
    fs::create_directories(dir_.path() / pid);
    std::ofstream(dir_.path() / pid / "cgroup") << "0::/user.slice/user-1000.slice/" << session << "\n";
    std::ofstream(dir_.path() / pid / "environ", std::ios::binary) << environ;
  }
  // The descriptor opened here stays in held_ until the FakeProc is destroyed; the default "."
  // opens the fake /proc root itself.
  int open(const std::string& name = ".") {
    held_.emplace_back(::open((dir_.path() / name).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return held_.back().get();
  }
  const fs::path& path() const { return dir_.path(); }

 private:
  tuvra::test::TempDir dir_{"fake-proc"};
  std::vector<tuvra::platform::UniqueFd> held_;
};

TEST(LoginSession, TheSessionsDisplayIsReadThroughEachProcesssOwnFolder) {
  using namespace std::string_literals;
  // The files created here belong to the effective uid, so me matches every fake process and me +
  // 1 matches none.
  const uid_t me = ::geteuid();
  FakeProc proc;
  fs::create_directories(proc.path() / "1");
  // PID 1's group is the root init.scope, against which the session paths of the other processes
  // are read.
  std::ofstream(proc.path() / "1" / "cgroup") << "0::/init.scope\n";
  // Process 100's DISPLAY carries a line break, so it is not taken as a display. The first case
  // expects the authority from process 103, so process 100's XAUTHORITY is not taken either.
  proc.add("100", "session-7.scope", "DISPLAY=x\n<0>forged:0\0XAUTHORITY=/forged\0"s);
  proc.add("101", "session-8.scope", "DISPLAY=:3\0XAUTHORITY=/home/b/.Xauthority\0"s);
  // Process 102 runs under the user's service manager, not a session, so its :5 counts for no
  // session.
  proc.add("102", "user@1000.service/app.slice/app-x.scope", "DISPLAY=:5\0XAUTHORITY=/app\0"s);
  proc.add("103", "session-7.scope", "XAUTHORITY=/home/a/.Xauthority\0DISPLAY=:5\0"s);
  proc.add("104", "session-7.scope", "DISPLAY=:5\0"s);
  // The folder named self belongs to session 7 with display :4, yet the first two cases expect
  // only :5, so the scan must not count it.
  proc.add("self", "session-7.scope", "DISPLAY=:4\0XAUTHORITY=/self\0"s);

  struct Case {
    const char* what;
    std::string session;
    uid_t uid;
    bool only_display;
    SessionDisplay found;
  };
  const Case cases[] = {
      {"the session's display with its authority file", "7", me, false, {":5", "/home/a/.Xauthority"}},
      {"the display alone", "7", me, true, {":5", ""}},
      {"another session", "8", me, false, {":3", "/home/b/.Xauthority"}},
      {"another user's processes", "7", me + 1, false, {"", ""}},
      {"a session without processes", "9", me, false, {"", ""}},
  };
  for (const auto& c : cases) {
    SessionDisplay found;
    // Each proc.open() here adds a descriptor that stays held until the test ends.
    tuvra::platform::scan_session_processes(proc.open(), c.session, c.uid, found, c.only_display);
    EXPECT_EQ(found.display, c.found.display) << c.what;
    if (!c.only_display) {
      EXPECT_EQ(found.xauthority, c.found.xauthority) << c.what;
    }
  }

  // Process 103 ends and its id goes to a process of session 8 while its
  // folder is open: everything still comes from the folder that was opened.
  const int opened = proc.open("103");
  // Moving 103 aside and renaming 101 to 103 reuses the process id for a session 8 process while
  // the old folder is still open.
  fs::rename(proc.path() / "103", proc.path() / "ended");
  fs::rename(proc.path() / "101", proc.path() / "103");
  const std::string init_groups = "0::/init.scope\n";
  // Reading through the opened descriptor still yields the ended process's environ and session,
  // not those of the process now named 103.
  EXPECT_EQ(tuvra::platform::session_process_environ(opened, "7", me, init_groups),
            "XAUTHORITY=/home/a/.Xauthority\0DISPLAY=:5\0"s);
  EXPECT_EQ(tuvra::platform::session_process_environ(opened, "8", me, init_groups), std::nullopt);
  EXPECT_EQ(tuvra::platform::session_process_environ(opened, "7", me + 1, init_groups), std::nullopt);
}

}  // namespace
