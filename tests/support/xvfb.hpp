// A private Xvfb server for one test process. Started with -noreset (monitors
// set through RandR would vanish on a server reset) and -displayfd, so tests
// run in parallel without choosing display numbers.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace tuvra::test {

class Xvfb {
 public:
  struct Options {
    int width = 1920;
    int height = 1080;
    int depth = 24;
    std::vector<std::string> extra_args;  // e.g. {"-extension", "MIT-SHM"}
  };
  Xvfb();
  explicit Xvfb(Options options);
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  // ":N"
  const std::string& display() const { return display_; }
  // The server's process, for tests that stop or end it.
  pid_t pid() const { return pid_; }
  // The process's state as the kernel reports it: 'T' stopped, 'Z' ended and
  // not yet reaped (a signal to it still "succeeds"), 'S' or 'R' running.
  char state() const;
  // Sets DISPLAY for this process to this server.
  void export_display() const;
  // Defines a RandR monitor (xrandr --setmonitor); throws on failure.
  void add_monitor(const std::string& name, int width, int height, int x, int y) const;
  // Runs a command with DISPLAY set to this server; returns its exit status.
  int run(const std::string& command) const;

 private:
  pid_t pid_ = -1;
  std::string display_;
};

}  // namespace tuvra::test
