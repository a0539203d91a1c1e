// The local lockout of unattended access: ten failed password checks within
// five minutes lock the device for an hour, whatever the backend does. The
// record lives in memory only (a restart forgets it); expiry is applied
// lazily, at the time each operation is given. Callers hold the lockout's lock.
#pragma once

#include <chrono>
#include <deque>
#include <expected>
#include <optional>

#include "unattended/device_password.hpp"

namespace tuvra {

using MonotonicTime = std::chrono::steady_clock::time_point;

inline constexpr std::chrono::seconds kLockoutWindow{300};
inline constexpr std::size_t kLockoutThreshold = 10;
inline constexpr std::chrono::seconds kLockoutDuration{3600};

struct LocalLockout {
  std::deque<MonotonicTime> failures;  // oldest first
  std::optional<MonotonicTime> locked_until;
};

enum class PasswordDecision { Accept, Confirm, Fail };

void record_failure(LocalLockout& lockout, MonotonicTime now);
// The time the lock still lasts, or nullopt when the device is open.
std::optional<std::chrono::steady_clock::duration> lockout_remaining(LocalLockout& lockout,
                                                                     MonotonicTime now);
// A correct password clears the history and any lock; a wrong one and an
// unreadable or damaged password file count as failures; a check that did
// not run (hashing error) answers "fail" without counting.
PasswordDecision apply_password_check(const std::expected<bool, DevicePasswordError>& outcome,
                                      bool auto_accept, LocalLockout& lockout, MonotonicTime now);

}  // namespace tuvra
