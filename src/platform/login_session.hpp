// Login sessions as systemd-logind keeps them: which session a process
// belongs to, which session is in front of the console, and the X display a
// session's programs draw on.
#pragma once

#include <sys/types.h>

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tuvra::platform {

// logind's session ids are short runs of letters and digits; anything else
// (a slash, an empty text) is no session id.
bool valid_session_id(std::string_view id);

// An X display name "host:N" or "host:N.M": the host empty or a host name
// (letters, digits, "." and "-", starting with a letter or digit), N and M
// decimal numbers. A session's programs may name any text as their display;
// anything else is no display.
bool valid_x_display(std::string_view display);

// None for a process outside every session (a system service, or a program
// that the user's own service manager started).
std::expected<std::optional<std::string>, std::string> session_of_process(pid_t pid);

// This process's session; an agent that the service starts outside every
// session gets its session handed over in XDG_SESSION_ID.
std::optional<std::string> own_login_session();

// logind's type of the session: "x11", "wayland", "tty", ...
std::expected<std::string, std::string> session_type(const std::string& session);

// What the choice of the console's session reads from logind; tests give a
// view of their own.
struct LogindView {
  // seat0's active session, when there is one.
  std::function<std::optional<std::string>()> active_session;
  std::function<std::expected<std::string, std::string>(const std::string& session)> type;
  // The session's X display: logind's, else one that the session's own
  // programs name. None when the session draws on no X display.
  std::function<std::optional<std::string>(const std::string& session)> x_display;
};
// The machine's logind, through sd-login and /proc.
LogindView system_logind();

// The active session of seat0 when it has an X display for the agent: an X11
// session, or a text console in which X was started (startx). A Wayland
// session (whose Xwayland is no desktop of the session's own), a text console
// without X, and a seat without any session count as none attached.
std::optional<std::string> active_console_session_in(const LogindView& logind);
std::optional<std::string> active_console_session();

std::expected<uid_t, std::string> session_uid(const std::string& session);

struct SessionDisplay {
  std::string display;     // ":0"
  std::string xauthority;  // empty when none was found
};

// The session's X display, and the authority file that the session's own
// programs use for it (read from their environment).
std::expected<SessionDisplay, std::string> session_display(const std::string& session, uid_t uid);

// The session that a process's control groups (the text of /proc/PID/cgroup)
// put it in, read as logind does: below PID 1's own group (the text of
// /proc/1/cgroup) in the unified hierarchy, else in systemd's own one.
std::optional<std::string> session_of_cgroups(std::string_view groups, std::string_view init_groups);

// The environment of the process whose /proc folder is open at `process_fd`,
// when the process is uid's and in `session`; none otherwise. Every fact comes
// through that one folder: a process id given to another process meanwhile
// cannot mix two processes.
std::optional<std::string> session_process_environ(int process_fd, const std::string& session, uid_t uid,
                                                   std::string_view init_groups);

// Adds to `found` from the processes of a /proc-like folder open at
// `proc_fd`: the first process of the session that names an authority file
// for the display (or, without a known display, the display and file it
// uses). With only_display, the first process that names a display is
// enough. The environment is the user's to write: a DISPLAY that is no
// display name counts as none.
void scan_session_processes(int proc_fd, const std::string& session, uid_t uid, SessionDisplay& found,
                            bool only_display = false);

}  // namespace tuvra::platform
