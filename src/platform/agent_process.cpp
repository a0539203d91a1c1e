/*
 * Looks up a user's ids and groups and starts a program under them, with its output on a pipe and
 * a second close-on-exec pipe that carries back the errno of whichever child step failed before
 * exec. poll_child leaves an ended child unreaped so its pid stays valid until kill_child, which
 * kills and reaps it.
 */
#include "platform/agent_process.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "platform/helper_listener.hpp"
#include "platform/os_error.hpp"

extern char** environ;

namespace tuvra::platform {

namespace {

constexpr std::string_view kNoSuchUser = "kullanıcı bulunamadı (uid {})";

// The child's only report: the errno of the step that failed.
[[noreturn]] void child_fail(int report_fd, int error) {
  (void)!::write(report_fd, &error, sizeof(error));
  ::_exit(127);
}

// Builds the null-terminated array that execve takes; its pointers point into texts, which must
// outlive it.
std::vector<char*> pointers(const std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (const auto& t : texts) out.push_back(const_cast<char*>(t.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

std::expected<UserAccount, std::string> user_account(uid_t uid) {
  // sysconf may answer -1 when there is no fixed size, hence the 16384-byte start; each ERANGE
  // doubles the buffer until the entry fits.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* result = nullptr;
  int rc;
  while ((rc = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &result)) == ERANGE) {
    buffer.resize(buffer.size() * 2);
  }
  if (rc != 0) return os_failure(rc);
  if (!result) return std::unexpected(fmt::format(fmt::runtime(kNoSuchUser), uid));
  UserAccount account{
      uid, entry.pw_gid, {}, entry.pw_name ? entry.pw_name : "", entry.pw_dir ? entry.pw_dir : ""};
  // getgrouplist returns -1 when the array is too small and sets wanted to the count it needs: a
  // user in 40 groups fails the 32-entry try, then fits on the second pass, which trims the array
  // to what was written. A failure that asks for no more room is of another kind.
  int count = 32;
  for (;;) {
    account.groups.resize(static_cast<std::size_t>(count));
    int wanted = count;
    if (::getgrouplist(account.name.c_str(), account.gid, account.groups.data(), &wanted) >= 0) {
      account.groups.resize(static_cast<std::size_t>(wanted));
      return account;
    }
    if (wanted <= count) return os_failure(EINVAL);
    count = wanted;
  }
}

std::expected<SpawnedProcess, std::string> spawn_as_user(const SpawnRequest& request) {
  // Everything the child needs is made before the fork: between fork and
  // exec only async-signal-safe calls are allowed.
  const bool change_ids = ::geteuid() == 0;
  // Without root the ids cannot change, so only a request for the caller's own uid can go ahead.
  if (!change_ids && request.user.uid != ::geteuid()) return os_failure(EPERM);
  std::vector<char*> argv = pointers(request.argv);
  std::vector<char*> envp = pointers(request.env);
  const std::vector<gid_t>& groups = request.user.groups;
  const char* cwd = request.working_directory.empty() ? "/" : request.working_directory.c_str();
  sigset_t none;
  sigemptyset(&none);

  int output[2];
  if (::pipe2(output, O_CLOEXEC) != 0) return os_failure(errno);
  UniqueFd output_read(output[0]), output_write(output[1]);
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return os_failure(errno);
  pid_t pid = ::fork();
  if (pid < 0) {
    int error = errno;
    ::close(report[0]);
    ::close(report[1]);
    return os_failure(error);
  }
  if (pid == 0) {
    ::close(report[0]);
    // A write end that landed on 1 or 2 would keep its close-on-exec through dup2.
    int out = output[1];
    if (out <= STDERR_FILENO) out = ::fcntl(out, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (out < 0 || ::dup2(out, STDOUT_FILENO) < 0 || ::dup2(out, STDERR_FILENO) < 0) {
      child_fail(report[1], errno);
    }
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    // Ignored signals and the signal mask both survive exec, so both go back to the defaults;
    // sigaction fails for signals that cannot be caught, and those failures are ignored.
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &standard, nullptr);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (change_ids) {
      // Groups and gid must change while the process is still root; after setuid both calls would
      // fail with EPERM.
      if (::setgroups(groups.size(), groups.data()) != 0) child_fail(report[1], errno);
      if (::setgid(request.user.gid) != 0) child_fail(report[1], errno);
      if (::setuid(request.user.uid) != 0) child_fail(report[1], errno);
      // The drop must be for good.
      if (request.user.uid != 0 && ::setuid(0) == 0) child_fail(report[1], EPERM);
    }
    if (::chdir(cwd) != 0 && ::chdir("/") != 0) child_fail(report[1], errno);
    ::execve(request.executable.c_str(), argv.data(), envp.data());
    child_fail(report[1], errno);
  }
  ::close(report[1]);
  output_write.reset();
  int error = 0;
  ssize_t n;
  // A successful exec closes the child's report end through O_CLOEXEC, so read returns 0 at end of
  // file; a failing child writes its errno first, which gives a full int here.
  do {
    n = ::read(report[0], &error, sizeof(error));
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof(error))) {
    // The child has already called _exit, so it is reaped here and its pid never reaches the
    // caller.
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return os_failure(error);
  }
  return SpawnedProcess{pid, std::move(output_read)};
}

ChildState poll_child(pid_t pid) {
  for (;;) {
    siginfo_t info{};
    // WNOWAIT leaves an ended child unreaped, so its id stays ours until kill_child.
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
      // With WNOHANG, si_pid stays 0 while the child runs; an error other than EINTR, such as a
      // pid that is not this process's child, yields Failed.
      return info.si_pid == 0 ? ChildState::Running : ChildState::Ended;
    }
    if (errno != EINTR) return ChildState::Failed;
  }
}

void kill_child(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

std::expected<std::string, std::string> own_executable_path() { return process_executable(::getpid()); }

std::vector<std::string> environment_without(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view text(*entry);
    // An entry without '=' is a name on its own, since find then returns npos and substr takes the
    // whole text.
    std::string_view name = text.substr(0, text.find('='));
    bool dropped = false;
    for (const auto& n : names) dropped = dropped || name == n;
    if (!dropped) out.emplace_back(text);
  }
  return out;
}

}  // namespace tuvra::platform
