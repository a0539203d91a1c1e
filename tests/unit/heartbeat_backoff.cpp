#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <optional>
#include <set>

#include "support/recording_logger.hpp"
#include "support/scoped_env.hpp"
#include "unattended/heartbeat.hpp"

namespace {

using namespace std::chrono_literals;
using tuvra::apply_jitter;
using tuvra::backoff_delay;
using tuvra::rate_limited_attempt;

TEST(HeartbeatBackoff, DoublesFromTheBaseUpToTheCap) {
  struct Case {
    std::uint32_t attempt;
    rt::Duration expected;
  };
  const Case cases[] = {{0, 1s},
                        {1, 2s},
                        {2, 4s},
                        {3, 8s},
                        {4, 16s},
                        {5, 32s},
                        {6, 60s},
                        {7, 60s},
                        {30, 60s},
                        {31, 60s},
                        {std::numeric_limits<std::uint32_t>::max(), 60s}};
  for (const auto& c : cases)
    EXPECT_EQ(backoff_delay(1s, 60s, c.attempt), c.expected) << "attempt " << c.attempt;
  // A zero base never waits; a huge shift saturates instead of wrapping.
  EXPECT_EQ(backoff_delay(0s, 60s, 5), rt::Duration::zero());
  EXPECT_EQ(backoff_delay(std::chrono::hours(1000000), std::chrono::hours(2000000), 30),
            std::chrono::hours(2000000));
}

TEST(HeartbeatBackoff, RateLimitedCloseJumpsToTheFirstAttemptAtTheCap) {
  EXPECT_EQ(rate_limited_attempt(1s, 60s), 6u);
  EXPECT_EQ(rate_limited_attempt(1s, 1s), 0u);
  EXPECT_EQ(rate_limited_attempt(1s, 2s), 1u);
  EXPECT_EQ(rate_limited_attempt(0s, 60s), 30u);
  EXPECT_EQ(rate_limited_attempt(0s, 0s), 0u);
  EXPECT_EQ(rate_limited_attempt(1ns, std::chrono::hours(24 * 365)), 30u);
}

TEST(HeartbeatBackoff, JitterSpansHalfBelowToHalfAbove) {
  auto fixed = [](std::uint64_t r) {
    return tuvra::JitterSource([r] { return std::expected<std::uint64_t, std::string>(r); });
  };
  const std::uint64_t ns = 1'000'000'000;
  EXPECT_EQ(apply_jitter(1s, fixed(0)), 500ms);
  EXPECT_EQ(apply_jitter(1s, fixed(ns - 1)), 1500ms - 1ns);
  EXPECT_EQ(apply_jitter(1s, fixed(ns)), 500ms);  // r mod d
  EXPECT_EQ(apply_jitter(60s, fixed(0)), 30s);
  EXPECT_EQ(apply_jitter(60s, fixed(60 * ns - 1)), 90s - 1ns);
  EXPECT_EQ(apply_jitter(3ns, fixed(2)), 4ns);  // 3 - 1 + 2
  bool drawn = false;
  auto counting = tuvra::JitterSource([&] {
    drawn = true;
    return std::expected<std::uint64_t, std::string>(1);
  });
  EXPECT_EQ(apply_jitter(rt::Duration::zero(), counting), rt::Duration::zero());
  EXPECT_FALSE(drawn) << "a zero delay draws no random number";
  // The system source is drawn from: a source that failed or was never asked
  // leaves every delay at 1 s, which is inside the range too.
  std::set<rt::Duration> seen;
  for (int i = 0; i < 100; ++i) {
    auto d = apply_jitter(1s);
    EXPECT_GE(d, 500ms);
    EXPECT_LT(d, 1500ms);
    seen.insert(d);
  }
  EXPECT_GT(seen.size(), 50u) << "the delays of the system source hardly vary";
}

TEST(HeartbeatBackoff, FailingRandomSourceLeavesTheDelayAndWarns) {
  auto& logger = tuvra::test::RecordingLogger::install();
  auto failing =
      tuvra::JitterSource([] { return std::expected<std::uint64_t, std::string>(std::unexpect, "ENOSYS"); });
  EXPECT_EQ(apply_jitter(8s, failing), 8s);
  ASSERT_EQ(logger.lines().size(), 1u);
  EXPECT_EQ(logger.lines()[0],
            "WARN tuvra_sharer::heartbeat: [heartbeat] jitter: getrandom failed — no jitter on this attempt: "
            "ENOSYS");
}

TEST(HeartbeatCloseFrames, CodeAndDescription) {
  EXPECT_EQ(tuvra::heartbeat_close_code(std::nullopt), std::nullopt);
  EXPECT_EQ(tuvra::heartbeat_close_code(tuvra::net::WsCloseFrame{4408, "x"}), 4408);
  EXPECT_EQ(tuvra::describe_backend_close(std::nullopt), "close without frame");
  EXPECT_EQ(tuvra::describe_backend_close(tuvra::net::WsCloseFrame{4401, "rate limit"}),
            "close code=4401 reason=rate limit");
  EXPECT_EQ(tuvra::describe_backend_close(tuvra::net::WsCloseFrame{1000, ""}), "close code=1000 reason=");
}

TEST(HeartbeatConfigTest, OriginFollowsTheSharerOriginRule) {
  tuvra::test::ScopedEnv origin("TUVRA_SHARER_ORIGIN", std::nullopt);
  tuvra::HeartbeatTimings timings;
  timings.ping_interval = 7s;
  timings.pong_timeout = 11s;
  timings.backoff_base = 13ms;
  timings.backoff_max = 17ms;
  auto config = tuvra::heartbeat_config("wss://backend.example:8443/signal", "dev", "tok", timings);
  EXPECT_EQ(config.origin, "https://backend.example:8443");
  EXPECT_EQ(config.url, "wss://backend.example:8443/signal");
  EXPECT_EQ(config.device_id, "dev");
  EXPECT_EQ(config.token, "tok");
  // The timings given are the ones the connection runs with.
  EXPECT_EQ(config.timings.ping_interval, 7s);
  EXPECT_EQ(config.timings.pong_timeout, 11s);
  EXPECT_EQ(config.timings.backoff_base, 13ms);
  EXPECT_EQ(config.timings.backoff_max, 17ms);
  origin.set("");
  EXPECT_EQ(tuvra::heartbeat_config("wss://backend.example/signal", "dev", "tok").origin, "");
  origin.set("https://page.example");
  EXPECT_EQ(tuvra::heartbeat_config("wss://backend.example/signal", "dev", "tok").origin,
            "https://page.example");
}

}  // namespace
