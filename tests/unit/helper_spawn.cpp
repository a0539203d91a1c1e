/*
 * Tests for launching a child process as a chosen user account through spawn_as_user, and for the
 * file lock that admits one session holder at a time. The launch tests start a real child and
 * watch it through poll_child, which reports Running, Ended, or Failed once kill_child has reaped
 * it. Facts about the child come from three places: its files, the pipe in its spawn result, and
 * the fields that status_field reads from /proc. The id test runs only as root, while the refusal
 * half of the exec test runs only as a non-root user.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/agent_process.hpp"
#include "platform/helper_listener.hpp"
#include "support/patience.hpp"
#include "support/stream_capture.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using tuvra::platform::ChildState;

namespace {

// "Uid:", "Gid:", "Groups:" or "SigBlk:" of /proc/PID/status, without the name.
std::string status_field(pid_t pid, const std::string& name) {
  // If the process is gone the stream fails to open, the loop never runs and the empty string
  // comes back.
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // A prefix match on the name plus its colon, so asking for "Gid" cannot match a line that
    // merely starts with those letters.
    if (line.rfind(name + ":", 0) == 0) {
      std::istringstream rest(line.substr(name.size() + 1));
      std::string word, joined;
      while (rest >> word) joined += (joined.empty() ? "" : " ") + word;
      return joined;
    }
  }
  return "";
}

void wait_for(pid_t pid, ChildState state) {
  // eventually retries the check until it holds. A failed ASSERT here returns only from wait_for,
  // so the calling test carries on.
  ASSERT_TRUE(tuvra::test::eventually([&] { return tuvra::platform::poll_child(pid) == state; }));
}

TEST(HelperSpawn, RunsWithTheGivenArgumentsEnvironmentAndFolder) {
  tuvra::test::TempDir dir("helper-spawn");
  auto me = tuvra::platform::user_account(::geteuid());
  ASSERT_TRUE(me.has_value()) << me.error();
  tuvra::platform::SpawnRequest request;
  request.executable = "/bin/sh";
  // The "sh" after the script becomes $0, so "first arg" is $1.
  request.argv = {
      "sh", "-c",
      "printf '%s|%s|%s' \"$1\" \"$GREETING\" \"$(pwd)\" > out; printf 'to 1|'; printf 'to 2' >&2", "sh",
      "first arg"};
  request.env = {"GREETING=merhaba", "PATH=/usr/bin:/bin"};
  request.user = *me;
  request.working_directory = dir.path().string();
  // Captures this process's own stdout and stderr, so that any child output not sent to the pipe
  // would appear in written().
  tuvra::test::StreamCapture own_out(STDOUT_FILENO), own_err(STDERR_FILENO);
  auto spawned = tuvra::platform::spawn_as_user(request);
  ASSERT_TRUE(spawned.has_value()) << spawned.error();
  const pid_t pid = spawned->pid;
  wait_for(pid, ChildState::Ended);
  own_err.restore();
  own_out.restore();
  // Ended but not yet reaped: the id is still ours, and asking again says the same.
  EXPECT_EQ(tuvra::platform::poll_child(pid), ChildState::Ended);
  // On an ended child, kill_child reaps it; from then on poll_child answers Failed, not Ended.
  tuvra::platform::kill_child(pid);
  EXPECT_EQ(tuvra::platform::poll_child(pid), ChildState::Failed) << "reaped by kill_child";
  std::string out;
  std::getline(std::ifstream(dir.path() / "out"), out);
  EXPECT_EQ(out, "first arg|merhaba|" + dir.path().string());

  // The child's standard output and error are the pipe, and the pipe only.
  std::string piped;
  char buffer[256];
  // Reads until end of file or an error, collecting both streams in the order the child wrote
  // them.
  for (ssize_t n; (n = ::read(spawned->output.get(), buffer, sizeof buffer)) > 0;) {
    piped.append(buffer, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(piped, "to 1|to 2");
  EXPECT_EQ(own_out.written(), "");
  EXPECT_EQ(own_err.written(), "");
}

TEST(HelperSpawn, DropsEveryIdAndStartsWithNoSignalBlocked) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to change ids";
  auto nobody = tuvra::platform::user_account(65534);
  ASSERT_TRUE(nobody.has_value()) << nobody.error();
  // The service's threads block its stop signal; the agent must not inherit that.
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  sigset_t before;
  ::pthread_sigmask(SIG_BLOCK, &term, &before);
  tuvra::platform::SpawnRequest request;
  request.executable = "/bin/sleep";
  request.argv = {"sleep", "30"};
  request.user = *nobody;
  // The launch is still expected to succeed with a working directory that does not exist.
  request.working_directory = "/nonexistent";
  auto spawned = tuvra::platform::spawn_as_user(request);
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  ASSERT_TRUE(spawned.has_value()) << spawned.error();
  const pid_t pid = spawned->pid;

  const std::string uid = std::to_string(nobody->uid), gid = std::to_string(nobody->gid);
  // The Uid and Gid lines list the real, effective, saved and filesystem ids, and all four must
  // equal the target account's.
  EXPECT_EQ(status_field(pid, "Uid"), uid + " " + uid + " " + uid + " " + uid);
  EXPECT_EQ(status_field(pid, "Gid"), gid + " " + gid + " " + gid + " " + gid);
  std::string groups;
  for (gid_t g : nobody->groups) groups += (groups.empty() ? "" : " ") + std::to_string(g);
  EXPECT_EQ(status_field(pid, "Groups"), groups);
  // SigBlk is a hexadecimal mask; all zeros means no signal is blocked.
  EXPECT_EQ(status_field(pid, "SigBlk"), "0000000000000000");
  EXPECT_EQ(tuvra::platform::poll_child(pid), ChildState::Running);
  tuvra::platform::kill_child(pid);
  EXPECT_EQ(tuvra::platform::poll_child(pid), ChildState::Failed);
}

TEST(HelperSpawn, AFailedExecIsTheLaunchsError) {
  auto me = tuvra::platform::user_account(::geteuid());
  ASSERT_TRUE(me.has_value());
  tuvra::platform::SpawnRequest request;
  request.executable = "/nonexistent/morvik_vodar_davezevo";
  request.argv = {request.executable, "--agent"};
  request.user = *me;
  auto spawned = tuvra::platform::spawn_as_user(request);
  ASSERT_FALSE(spawned.has_value());
  EXPECT_EQ(spawned.error(), "No such file or directory (os error 2)");
  if (::geteuid() != 0) {
    // A non-root process asking for another uid must get the permission error back from the launch
    // itself.
    request.user.uid = ::geteuid() + 1;
    auto refused = tuvra::platform::spawn_as_user(request);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "Operation not permitted (os error 1)");
  }
}

TEST(HelperSessionLock, OneHolderAtATime) {
  using tuvra::platform::SessionLockError;
  tuvra::test::TempDir dir("helper-spawn");
  fs::path path = dir.path() / "MorvikVodarDavezevoAjan-3.lock";
  auto first = tuvra::platform::acquire_session_lock(path);
  ASSERT_TRUE(first.has_value());
  auto second = tuvra::platform::acquire_session_lock(path);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), SessionLockError::AlreadyHeld);
  // Resetting the held lock object frees the lock for the next acquire.
  first->reset();
  EXPECT_TRUE(tuvra::platform::acquire_session_lock(path).has_value())
      << "free again once the holder is gone";

  // The lock taken on the line above was a temporary and is already released. A Failed result here
  // therefore comes from opening through the link, not from the lock being held.
  fs::create_symlink(path, dir.path() / "linked.lock");
  auto linked = tuvra::platform::acquire_session_lock(dir.path() / "linked.lock");
  ASSERT_FALSE(linked.has_value());
  EXPECT_EQ(linked.error(), SessionLockError::Failed);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The lock file is created readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
