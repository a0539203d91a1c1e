/*
 * Keeps a sliding record of failed password checks and turns it into a timed lock. expire drops an
 * ended lock and any failure older than the window, and record_failure and lockout_remaining both
 * run it first. apply_password_check maps one check's outcome to a decision while updating the
 * same LocalLockout.
 */
#include "unattended/local_lockout.hpp"

namespace tuvra {
namespace {

void expire(LocalLockout& lockout, MonotonicTime now) {
  if (lockout.locked_until && now >= *lockout.locked_until) lockout.locked_until.reset();
  // A failure exactly at the edge of the window still counts.
  MonotonicTime edge = now - kLockoutWindow;
  while (!lockout.failures.empty() && lockout.failures.front() < edge) lockout.failures.pop_front();
}

}  // namespace

void record_failure(LocalLockout& lockout, MonotonicTime now) {
  expire(lockout, now);
  lockout.failures.push_back(now);
  // The tenth failure inside the window sets the lock and empties the history, so after the hour
  // counting starts again from zero.
  if (lockout.failures.size() >= kLockoutThreshold) {
    lockout.locked_until = now + kLockoutDuration;
    lockout.failures.clear();
  }
}

std::optional<std::chrono::steady_clock::duration> lockout_remaining(LocalLockout& lockout,
                                                                     MonotonicTime now) {
  expire(lockout, now);
  if (!lockout.locked_until) return std::nullopt;
  return *lockout.locked_until - now;
}

PasswordDecision apply_password_check(const std::expected<bool, DevicePasswordError>& outcome,
                                      bool auto_accept, LocalLockout& lockout, MonotonicTime now) {
  if (outcome && *outcome) {
    lockout.failures.clear();
    lockout.locked_until.reset();
    return auto_accept ? PasswordDecision::Accept : PasswordDecision::Confirm;
  }
  if (outcome || outcome.error().kind == DevicePasswordError::Kind::Io ||
      outcome.error().kind == DevicePasswordError::Kind::Corrupt) {
    record_failure(lockout, now);
  }
  return PasswordDecision::Fail;
}

}  // namespace tuvra
