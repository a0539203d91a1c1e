// Secrets in the desktop's Secret Service (over D-Bus), found by two
// attributes, service and user. There is no other place a secret may go: when
// the Secret Service cannot be reached, every operation fails.
//
// Each call is a blocking D-Bus round trip; asynchronous callers run it on the
// blocking pool.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tuvra::platform {

struct SecretCoordinates {
  std::string service;
  std::string user;
};

// The secret's text; nullopt when no item matches.
std::expected<std::optional<std::string>, std::string> secret_lookup(const SecretCoordinates& at);
// Creates the item in the default collection, or replaces the matching one.
std::expected<void, std::string> secret_store(const SecretCoordinates& at, std::string_view label,
                                              std::string_view secret);
// True when an item was deleted, false when none matched.
std::expected<bool, std::string> secret_clear(const SecretCoordinates& at);

}  // namespace tuvra::platform
