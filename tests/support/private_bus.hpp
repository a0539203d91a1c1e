// A session bus of its own for a test, started with dbus-run-session: the
// test process is pointed at it (DBUS_SESSION_BUS_ADDRESS) once it is ready,
// so create it before anything in the process first talks to the session bus.
//
// The session lives as long as the object: the script inside it waits on a
// pipe that the destructor (or the end of the test process) closes.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace tuvra::test {

struct PrivateBusOptions {
  // Shell commands run inside the session before it counts as ready; one that
  // prints a line "FAILED" fails it with `failure`.
  std::string start;
  std::string failure;
  // Run inside the session when it ends.
  std::string stop;
  // "NAME=value" entries that replace the test's own in the session.
  std::vector<std::string> env;
};

class PrivateBus {
 public:
  explicit PrivateBus(PrivateBusOptions options = {});
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  // Empty when the bus is ready; otherwise what went wrong.
  const std::string& error() const { return error_; }
  const std::string& address() const { return address_; }

 private:
  pid_t pid_ = -1;
  int control_fd_ = -1;
  std::string address_;
  std::string error_;
};

}  // namespace tuvra::test
