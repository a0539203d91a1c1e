/*
 * Tests the local password lockout. record_failure adds a timestamped failure to a LocalLockout.
 * lockout_remaining reports how long a lock still runs and drops history that has aged out.
 * apply_password_check turns a password check outcome into Accept, Confirm or Fail and updates the
 * same history. Every time is an offset from t0, so the tests can place failures exactly at the
 * 300 s window's edge and the hour's end.
 */
#include "unattended/local_lockout.hpp"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using tuvra::apply_password_check;
using tuvra::DevicePasswordError;
using tuvra::LocalLockout;
using tuvra::lockout_remaining;
using tuvra::MonotonicTime;
using tuvra::PasswordDecision;
using tuvra::record_failure;

// t0 lies 100 hours past MonotonicTime's zero, so a time minus the 300 s window or the one-hour
// lock still falls after zero.
const MonotonicTime t0 = MonotonicTime() + std::chrono::hours(100);

std::expected<bool, DevicePasswordError> error_of(DevicePasswordError::Kind kind) {
  return std::unexpected(DevicePasswordError{kind, "cause"});
}

TEST(LocalLockoutTest, TenFailuresWithinTheWindowLockForAnHour) {
  LocalLockout lockout;
  // These nine failures fall at 0, 30, …, 240 s, all within 300 s of t0 + 270s, which is one short
  // of the ten that lock.
  for (int i = 0; i < 9; ++i) record_failure(lockout, t0 + i * 30s);
  EXPECT_EQ(lockout_remaining(lockout, t0 + 270s), std::nullopt) << "nine failures leave the device open";
  // The tenth failure at 299 s is still within 300 s of the first at t0, so the lock starts at
  // this failure and runs 3600 s from it.
  record_failure(lockout, t0 + 299s);
  EXPECT_EQ(lockout_remaining(lockout, t0 + 299s), 3600s);
  EXPECT_TRUE(lockout.failures.empty()) << "the history is emptied when the lock starts";
  EXPECT_EQ(lockout_remaining(lockout, t0 + 299s + 3599s), 1s);
  EXPECT_EQ(lockout_remaining(lockout, t0 + 299s + 3600s), std::nullopt)
      << "the lock ends after exactly an hour";
  EXPECT_FALSE(lockout.locked_until.has_value());
  // After the hour the history starts afresh.
  record_failure(lockout, t0 + 4000s);
  EXPECT_EQ(lockout.failures.size(), 1u);
}

TEST(LocalLockoutTest, OldFailuresFallOutOfTheWindow) {
  LocalLockout lockout;
  // The failures come 301 s apart, so each new one finds the previous one outside the window and
  // the history never holds more than one.
  for (int i = 0; i < 20; ++i) record_failure(lockout, t0 + i * 301s);
  EXPECT_EQ(lockout.failures, std::deque<MonotonicTime>{t0 + 19 * 301s}) << "only the newest is kept";
  EXPECT_EQ(lockout_remaining(lockout, t0 + 20 * 301s), std::nullopt)
      << "failures spaced over 300 s never lock";
  EXPECT_TRUE(lockout.failures.empty()) << "the newest one is 301 s old now";

  // A failure exactly 300 s old still counts.
  LocalLockout edge;
  // This case places one failure at t0, eight at t0 + 200s and the tenth at t0 + 300s; the first
  // is then exactly 300 s old, so the window's bound is inclusive.
  record_failure(edge, t0);
  for (int i = 0; i < 8; ++i) record_failure(edge, t0 + 200s);
  record_failure(edge, t0 + 300s);
  EXPECT_TRUE(lockout_remaining(edge, t0 + 300s).has_value());
}

TEST(LocalLockoutTest, DecisionsByOutcome) {
  struct Case {
    std::expected<bool, DevicePasswordError> outcome;
    bool auto_accept;
    PasswordDecision decision;
    std::size_t failures_after;  // starting from two recorded failures
  };
  // A true outcome clears the history: it gives Accept with auto_accept and Confirm without. A
  // false outcome and Io or Corrupt errors are recorded as a third failure. Hash and TooShort
  // errors fail without being recorded.
  const Case cases[] = {
      {true, true, PasswordDecision::Accept, 0},
      {true, false, PasswordDecision::Confirm, 0},
      {false, true, PasswordDecision::Fail, 3},
      {error_of(DevicePasswordError::Kind::Io), false, PasswordDecision::Fail, 3},
      {error_of(DevicePasswordError::Kind::Corrupt), true, PasswordDecision::Fail, 3},
      {error_of(DevicePasswordError::Kind::Hash), false, PasswordDecision::Fail, 2},
      {error_of(DevicePasswordError::Kind::TooShort), false, PasswordDecision::Fail, 2},
  };
  for (const auto& c : cases) {
    LocalLockout lockout;
    record_failure(lockout, t0);
    record_failure(lockout, t0 + 1s);
    EXPECT_EQ(apply_password_check(c.outcome, c.auto_accept, lockout, t0 + 2s), c.decision);
    EXPECT_EQ(lockout.failures.size(), c.failures_after);
  }
}

TEST(LocalLockoutTest, CorrectPasswordClearsHistoryAndLock) {
  LocalLockout lockout;
  for (int i = 0; i < 6; ++i) record_failure(lockout, t0 + i * 1s);
  EXPECT_EQ(apply_password_check(true, false, lockout, t0 + 10s), PasswordDecision::Confirm);
  for (int i = 0; i < 9; ++i) record_failure(lockout, t0 + 20s);
  EXPECT_EQ(lockout_remaining(lockout, t0 + 20s), std::nullopt)
      << "ten further failures are needed after a success";
  record_failure(lockout, t0 + 21s);
  ASSERT_TRUE(lockout_remaining(lockout, t0 + 21s).has_value());
  // A correct password lifts a running lock as well as clearing the history.
  EXPECT_EQ(apply_password_check(true, true, lockout, t0 + 22s), PasswordDecision::Accept);
  EXPECT_FALSE(lockout.locked_until.has_value());
}

}  // namespace
