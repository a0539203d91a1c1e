#include "support/xvfb.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <utility>
#include <vector>

#include "support/kernel_state.hpp"

namespace tuvra::test {

Xvfb::Xvfb() : Xvfb(Options{}) {}

namespace {

// One server start: its pid and display number, or an empty number when the
// server ended (or stayed silent for 15 s) before it named its display.
std::pair<pid_t, std::string> start_server(const Xvfb::Options& options) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  std::vector<std::string> args = {"Xvfb",
                                   "-displayfd",
                                   std::to_string(fds[1]),
                                   "-screen",
                                   "0",
                                   std::to_string(options.width) + "x" + std::to_string(options.height) +
                                       "x" + std::to_string(options.depth),
                                   "-noreset",
                                   "-nolisten",
                                   "tcp"};
  args.insert(args.end(), options.extra_args.begin(), options.extra_args.end());
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // A process group of its own: only what is sent to this server's pid
    // reaches it. In the test's group it would also get what is sent to that
    // group, among them the kernel's SIGHUP and SIGCONT to a group that is
    // left without a parent outside it while a member is stopped, which would
    // wake a server a test has stopped on purpose.
    ::setpgid(0, 0);
    ::fcntl(fds[1], F_SETFD, 0);  // keep the write end across exec
    int devnull = ::open("/dev/null", O_WRONLY);
    if (devnull >= 0) {
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execvp("Xvfb", argv.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string number;
  pollfd p{fds[0], POLLIN, 0};
  while (::poll(&p, 1, 15000) > 0) {
    char c;
    if (::read(fds[0], &c, 1) != 1) break;
    if (c == '\n') break;
    number.push_back(c);
  }
  ::close(fds[0]);
  if (number.empty()) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  return {pid, number};
}

}  // namespace

Xvfb::Xvfb(Options options) {
  // Servers started at the same moment by tests running side by side can
  // pick the same free display; the one that loses the socket gives up. The
  // next try finds another display.
  constexpr int kAttempts = 3;
  for (int attempt = 0; attempt < kAttempts && display_.empty(); ++attempt) {
    auto [pid, number] = start_server(options);
    if (number.empty()) continue;
    pid_ = pid;
    display_ = ":" + number;
  }
  if (display_.empty()) throw std::runtime_error("Xvfb did not start");
}

Xvfb::~Xvfb() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
}

char Xvfb::state() const { return process_state(pid_); }

void Xvfb::export_display() const { ::setenv("DISPLAY", display_.c_str(), 1); }

int Xvfb::run(const std::string& command) const {
  std::string full = "DISPLAY=" + display_ + " " + command;
  int status = std::system(full.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void Xvfb::add_monitor(const std::string& name, int width, int height, int x, int y) const {
  std::string geometry = std::to_string(width) + "/" + std::to_string(width / 4) + "x" +
                         std::to_string(height) + "/" + std::to_string(height / 4) + "+" + std::to_string(x) +
                         "+" + std::to_string(y);
  if (run("xrandr --setmonitor " + name + " " + geometry + " none") != 0) {
    throw std::runtime_error("xrandr --setmonitor failed for " + name);
  }
}

}  // namespace tuvra::test
