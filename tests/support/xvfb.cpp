#include "support/xvfb.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace tuvra::test {

Xvfb::Xvfb() : Xvfb(Options{}) {}

Xvfb::Xvfb(Options options) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  std::vector<std::string> args = {"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0",
                                   std::to_string(options.width) + "x" + std::to_string(options.height) + "x" +
                                       std::to_string(options.depth),
                                   "-noreset", "-nolisten", "tcp"};
  args.insert(args.end(), options.extra_args.begin(), options.extra_args.end());
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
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
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    throw std::runtime_error("Xvfb did not start");
  }
  display_ = ":" + number;
}

Xvfb::~Xvfb() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
}

void Xvfb::export_display() const { ::setenv("DISPLAY", display_.c_str(), 1); }

int Xvfb::run(const std::string& command) const {
  std::string full = "DISPLAY=" + display_ + " " + command;
  int status = std::system(full.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void Xvfb::add_monitor(const std::string& name, int width, int height, int x, int y) const {
  std::string geometry = std::to_string(width) + "/" + std::to_string(width / 4) + "x" + std::to_string(height) +
                         "/" + std::to_string(height / 4) + "+" + std::to_string(x) + "+" + std::to_string(y);
  if (run("xrandr --setmonitor " + name + " " + geometry + " none") != 0) {
    throw std::runtime_error("xrandr --setmonitor failed for " + name);
  }
}

}  // namespace tuvra::test
