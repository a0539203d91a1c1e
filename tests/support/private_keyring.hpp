// A private Secret Service for tests: a session bus of its own started with
// dbus-run-session, and gnome-keyring's secret service on it with the "login"
// keyring created and unlocked in a temporary folder. The process is pointed
// at that bus (DBUS_SESSION_BUS_ADDRESS) before it first talks to the Secret
// Service, so create one instance before any credential-store call.
//
// The session lives as long as the object: the script inside it waits on a
// pipe that the destructor (or the end of the test process) closes.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace tuvra::test {

class PrivateKeyring {
 public:
  PrivateKeyring();
  ~PrivateKeyring();
  PrivateKeyring(const PrivateKeyring&) = delete;
  PrivateKeyring& operator=(const PrivateKeyring&) = delete;

  // Empty when the keyring is ready; otherwise what went wrong.
  const std::string& error() const { return error_; }
  const std::string& bus_address() const { return bus_; }

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  int control_fd_ = -1;
  std::string bus_;
  std::string error_;
};

}  // namespace tuvra::test
