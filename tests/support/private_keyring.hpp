// A private Secret Service for tests: a session bus of its own (PrivateBus),
// and gnome-keyring's secret service on it with the "login" keyring created
// and unlocked in a temporary folder. The process is pointed at that bus
// (DBUS_SESSION_BUS_ADDRESS) before it first talks to the Secret Service, so
// create one instance before any credential-store call.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "support/private_bus.hpp"
#include "support/temp_dir.hpp"

namespace tuvra::test {

class PrivateKeyring {
 public:
  PrivateKeyring();
  ~PrivateKeyring();
  PrivateKeyring(const PrivateKeyring&) = delete;
  PrivateKeyring& operator=(const PrivateKeyring&) = delete;

  // Empty when the keyring is ready; otherwise what went wrong.
  const std::string& error() const { return bus_ ? bus_->error() : error_; }
  const std::string& bus_address() const { return bus_ ? bus_->address() : error_; }

 private:
  std::optional<TempDir> dir_;
  std::unique_ptr<PrivateBus> bus_;
  std::string error_;
};

}  // namespace tuvra::test
