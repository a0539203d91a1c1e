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
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using tuvra::platform::ChildState;

namespace {

// "Uid:", "Gid:", "Groups:" or "SigBlk:" of /proc/PID/status, without the name.
std::string status_field(pid_t pid, const std::string& name) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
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
  ASSERT_TRUE(tuvra::test::eventually([&] { return tuvra::platform::poll_child(pid) == state; }));
}

TEST(HelperSpawn, RunsWithTheGivenArgumentsEnvironmentAndFolder) {
  tuvra::test::TempDir dir("helper-spawn");
  auto me = tuvra::platform::user_account(::geteuid());
  ASSERT_TRUE(me.has_value()) << me.error();
  tuvra::platform::SpawnRequest request;
  request.executable = "/bin/sh";
  request.argv = {"sh", "-c", "printf '%s|%s|%s' \"$1\" \"$GREETING\" \"$(pwd)\" > out", "sh", "first arg"};
  request.env = {"GREETING=merhaba", "PATH=/usr/bin:/bin"};
  request.user = *me;
  request.working_directory = dir.path().string();
  auto pid = tuvra::platform::spawn_as_user(request);
  ASSERT_TRUE(pid.has_value()) << pid.error();
  wait_for(*pid, ChildState::Ended);
  // Ended but not yet reaped: the id is still ours, and asking again says the same.
  EXPECT_EQ(tuvra::platform::poll_child(*pid), ChildState::Ended);
  tuvra::platform::kill_child(*pid);
  EXPECT_EQ(tuvra::platform::poll_child(*pid), ChildState::Failed) << "reaped by kill_child";
  std::string out;
  std::getline(std::ifstream(dir.path() / "out"), out);
  EXPECT_EQ(out, "first arg|merhaba|" + dir.path().string());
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
  request.working_directory = "/nonexistent";
  auto pid = tuvra::platform::spawn_as_user(request);
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  ASSERT_TRUE(pid.has_value()) << pid.error();

  const std::string uid = std::to_string(nobody->uid), gid = std::to_string(nobody->gid);
  EXPECT_EQ(status_field(*pid, "Uid"), uid + " " + uid + " " + uid + " " + uid);
  EXPECT_EQ(status_field(*pid, "Gid"), gid + " " + gid + " " + gid + " " + gid);
  std::string groups;
  for (gid_t g : nobody->groups) groups += (groups.empty() ? "" : " ") + std::to_string(g);
  EXPECT_EQ(status_field(*pid, "Groups"), groups);
  EXPECT_EQ(status_field(*pid, "SigBlk"), "0000000000000000");
  EXPECT_EQ(tuvra::platform::poll_child(*pid), ChildState::Running);
  tuvra::platform::kill_child(*pid);
  EXPECT_EQ(tuvra::platform::poll_child(*pid), ChildState::Failed);
}

TEST(HelperSpawn, AFailedExecIsTheLaunchsError) {
  auto me = tuvra::platform::user_account(::geteuid());
  ASSERT_TRUE(me.has_value());
  tuvra::platform::SpawnRequest request;
  request.executable = "/nonexistent/morvik_vodar_davezevo";
  request.argv = {request.executable, "--agent"};
  request.user = *me;
  auto pid = tuvra::platform::spawn_as_user(request);
  ASSERT_FALSE(pid.has_value());
  EXPECT_EQ(pid.error(), "No such file or directory (os error 2)");
  if (::geteuid() != 0) {
    request.user.uid = ::geteuid() + 1;
    auto refused = tuvra::platform::spawn_as_user(request);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "Operation not permitted (os error 1)");
  }
}

TEST(HelperSpawn, TheSocketFolderIsHandedToTheUserAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to change owners";
  tuvra::test::TempDir dir("helper-spawn");
  fs::path folder = dir.path() / "morvik_vodar_davezevo";
  ASSERT_TRUE(tuvra::platform::hand_directory_to(folder, 65534, 65534).has_value());
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  fs::create_symlink("/etc", dir.path() / "link");
  auto refused = tuvra::platform::hand_directory_to(dir.path() / "link", 65534, 65534);
  ASSERT_FALSE(refused.has_value());
  ASSERT_EQ(::stat("/etc", &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
}

// What one user leaves in the folder must not reach the next: lock files
// named for sessions to come, a file where the socket goes, folders and links
// (whose targets stay untouched). The same user gets the folder as it is.
TEST(HelperSpawn, TheSocketFolderPassesToAnotherUserEmpty) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to change owners";
  tuvra::test::TempDir dir("helper-spawn");
  fs::path folder = dir.path() / "morvik_vodar_davezevo";
  fs::path outside = dir.path() / "outside";
  fs::create_directories(outside / "inner");
  { std::ofstream(outside / "inner" / "kept") << "kept"; }
  { std::ofstream(outside / "file") << "kept"; }
  ASSERT_TRUE(tuvra::platform::hand_directory_to(folder, 65534, 65534).has_value());

  const fs::path left[] = {folder / "MorvikVodarDavezevoAjan-8.lock",
                           folder / "MorvikVodarDavezevoAjan-9.lock", folder / "MorvikVodarGirdi",
                           folder / "deep" / "deeper" / "file"};
  for (const auto& path : left) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "left";
  }
  fs::create_directory_symlink(outside, folder / "to-folder");
  fs::create_directory_symlink(outside / "inner", folder / "deep" / "to-inner");
  fs::create_symlink(outside / "file", folder / "to-file");
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    ASSERT_EQ(::lchown(entry.path().c_str(), 65534, 65534), 0) << entry.path();
  }

  ASSERT_TRUE(tuvra::platform::hand_directory_to(folder, 65534, 65534).has_value());
  EXPECT_TRUE(fs::exists(folder / "MorvikVodarGirdi")) << "the same user keeps what is there";

  auto handed = tuvra::platform::hand_directory_to(folder, 0, 0);
  ASSERT_TRUE(handed.has_value()) << handed.error();
  std::vector<std::string> remaining;
  for (const auto& entry : fs::directory_iterator(folder)) remaining.push_back(entry.path().filename());
  EXPECT_EQ(remaining, std::vector<std::string>{});
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  std::string kept;
  std::getline(std::ifstream(outside / "inner" / "kept"), kept);
  EXPECT_EQ(kept, "kept");
  EXPECT_TRUE(fs::exists(outside / "file"));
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
  first->reset();
  EXPECT_TRUE(tuvra::platform::acquire_session_lock(path).has_value())
      << "free again once the holder is gone";

  fs::create_symlink(path, dir.path() / "linked.lock");
  auto linked = tuvra::platform::acquire_session_lock(dir.path() / "linked.lock");
  ASSERT_FALSE(linked.has_value());
  EXPECT_EQ(linked.error(), SessionLockError::Failed);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
