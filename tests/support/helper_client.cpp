/*
 * Starts the helper test client as a child process joined by two pipes, one feeding its standard
 * input and one carrying its standard output, and offers helpers to find the program, install it
 * at a path and check for its listening socket. A HelperClientProcess owns the child. send and
 * close_input drive its input, read_line splits its output into lines, wait reaps it, and the
 * destructor kills and reaps whatever still runs.
 */
#include "support/helper_client.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/patience.hpp"

namespace tuvra::test {

// Throws when the variable is unset, so a badly configured run fails at once instead of running a
// wrong path.
std::filesystem::path helper_test_client_program() {
  const char* dir = std::getenv("TUVRA_BINARY_DIR");
  if (!dir) throw std::runtime_error("TUVRA_BINARY_DIR is not set");
  return std::filesystem::path(dir) / "helper_test_client";
}

bool unix_socket_listening(const std::string& path) {
  // Num RefCount Protocol Flags Type St Inode Path; Flags 00010000 marks a listening socket.
  std::ifstream table("/proc/net/unix");
  std::string line;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string num, refs, protocol, flags, type, state, inode;
    fields >> num >> refs >> protocol >> flags >> type >> state >> inode;
    std::string rest;
    std::getline(fields >> std::ws, rest);
    // The path is the rest of the line after the inode, taken whole so spaces in it survive. Both
    // the path and the flags must match.
    if (rest == path && flags == "00010000") return true;
  }
  return false;
}

void install_helper_test_client(const std::filesystem::path& path) {
  std::filesystem::create_directories(path.parent_path());
  // create_hard_link fails when the target exists, so an earlier install is removed first.
  std::filesystem::remove(path);
  std::error_code linked;
  std::filesystem::create_hard_link(helper_test_client_program(), path, linked);
  // The copy is the fallback when linking fails, for example across file systems. Unlike the link,
  // it throws on failure.
  if (linked) std::filesystem::copy_file(helper_test_client_program(), path);
  // Read and execute for group and others let a child started under another uid (Options::uid) run
  // the program.
  std::filesystem::permissions(path, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                         std::filesystem::perms::group_exec |
                                         std::filesystem::perms::others_read |
                                         std::filesystem::perms::others_exec);
}

HelperClientProcess::HelperClientProcess(Options options) {
  // A child that has already left must not take the test down with it.
  ::signal(SIGPIPE, SIG_IGN);
  int in[2], out[2];
  // O_CLOEXEC keeps the pipe ends out of the program after exec. The copies that dup2 makes at 0
  // and 1 do not carry the flag, so they stay open.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  std::vector<std::string> args{options.executable.string()};
  args.insert(args.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Built before fork, so the child allocates nothing between fork and exec.
  const std::string procs = options.cgroup ? (*options.cgroup / "cgroup.procs").string() : "";
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::dup2(in[0], STDIN_FILENO);
    ::dup2(out[1], STDOUT_FILENO);
    if (!procs.empty()) {
      // "0" moves the writing process itself.
      int group = ::open(procs.c_str(), O_WRONLY | O_CLOEXEC);
      // The exit codes 125, 126 and 127 let wait() tell which step of the child's set-up failed:
      // joining the cgroup, changing user, or exec.
      if (group < 0 || ::write(group, "0", 1) != 1) ::_exit(125);
      ::close(group);
    }
    if (options.uid) {
      // The group is changed first, because once the uid is dropped the process may no longer
      // change its group.
      if (::setgid(*options.uid) != 0 || ::setuid(*options.uid) != 0) ::_exit(126);
    }
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  // The child's pipe ends are closed in the parent first. Otherwise closing input_ would never
  // give the child end of file, and read_line would never see end of output.
  input_ = in[1];
  output_ = out[0];
}

HelperClientProcess::~HelperClientProcess() {
  if (input_ >= 0) ::close(input_);
  if (output_ >= 0) ::close(output_);
  // wait() sets pid_ to -1 after reaping, so a child already reaped is not signalled or waited for
  // again.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

void HelperClientProcess::send(const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // write may take only part of the bytes, so the loop resumes at done. With SIGPIPE ignored,
    // writing to a child that has left fails and throws instead of ending the test.
    ssize_t n = ::write(input_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("the client's input is closed");
    done += static_cast<std::size_t>(n);
  }
}

void HelperClientProcess::close_input() {
  if (input_ >= 0) ::close(input_);
  // Setting -1 keeps the destructor and later calls from closing the descriptor again.
  input_ = -1;
}

std::string HelperClientProcess::read_line(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Lines already buffered are answered before any read, so one read that brings several lines
    // serves several calls.
    if (auto end = buffered_.find('\n'); end != std::string::npos) {
      std::string line = buffered_.substr(0, end);
      buffered_.erase(0, end + 1);
      return line;
    }
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The time left is worked out again on each pass, so a poll cut short resumes with only the
    // remainder.
    if (left.count() <= 0) return "";
    pollfd p{output_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[4096];
    ssize_t n = ::read(output_, buffer, sizeof(buffer));
    // End of file or a read error also answers "". A partial line left in buffered_ is not
    // returned.
    if (n <= 0) return "";
    buffered_.append(buffer, static_cast<std::size_t>(n));
  }
}

int HelperClientProcess::wait(std::chrono::milliseconds limit) {
  int status = 0;
  // Checks every 5 ms until the limit passes; WNOHANG keeps each check from blocking.
  if (!eventually([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, limit,
                  std::chrono::milliseconds(5)))
    return -1;
  pid_ = -1;
  // A child ended by a signal has no exit status and answers -1, the same as a timeout.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace tuvra::test
