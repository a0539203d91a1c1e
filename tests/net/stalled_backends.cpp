// ctest-timeout: 300
// Backends that stop answering at each step of a connection, for the
// signalling client and for the heartbeat: one that accepts TCP and never
// answers the TLS handshake, one that finishes the handshake and never answers
// the upgrade, and one that stops reading once connected. Each must end in
// the failure the page already knows within the limits (one second each
// here), leave no socket of the attempt behind, and the next attempt must
// work.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "session/signaling.hpp"
#include "support/command_call.hpp"
#include "support/fake_app.hpp"
#include "support/file_environment.hpp"
#include "support/open_sockets.hpp"
#include "support/patience.hpp"
#include "support/test_backend.hpp"
#include "support/trusted_root.hpp"
#include "unattended/heartbeat.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tuvra::json::Json;
using tuvra::test::eventually;
using tuvra::test::Silence;
using tuvra::test::TrustedRoot;

const auto* const kEnvironment = TUVRA_FILE_ENVIRONMENT(new TrustedRoot);

// The connect and write limits under test; what they bound must end well within
// kBound, which leaves a loaded machine room to fill the socket buffers first.
constexpr auto kLimit = 1s;
constexpr auto kBound = 20s;

enum class Stall { BeforeTls, BeforeUpgrade, StopsReading };

struct StallCase {
  Stall stall;
  const char* name;
  const char* signaling_reason;
  const char* heartbeat_reason;
};

const StallCase kCases[] = {
    {Stall::BeforeTls, "silent before the TLS handshake", "connect failed: timed out", "connect: timed out"},
    {Stall::BeforeUpgrade, "silent before the upgrade", "connect failed: timed out", "connect: timed out"},
    {Stall::StopsReading, "stops reading once connected", "send failed", "write half closed"},
};

Silence silence_of(Stall stall) {
  if (stall == Stall::BeforeTls) return Silence::BeforeTls;
  if (stall == Stall::BeforeUpgrade) return Silence::BeforeUpgrade;
  return Silence::None;
}

// The connect limit: the one under test for a backend that is silent while
// connecting; otherwise one that a loaded machine keeps, so that only the
// write limit can end the connection.
std::chrono::steady_clock::duration connect_limit_for(Stall stall) {
  return stall == Stall::StopsReading ? std::chrono::steady_clock::duration(tuvra::test::kPatience) : kLimit;
}

// A few of these fill the socket buffers of both ends of a loopback connection;
// they are made before the time under test starts.
constexpr int kBigFrames = 20;
std::vector<Json> big_payloads() {
  return std::vector<Json>(kBigFrames, Json{{"fill", std::string(2 << 20, 'x')}});
}

std::string describe(const tuvra::HeartbeatEvent& event) {
  if (auto* lost = std::get_if<tuvra::HeartbeatEvent::Disconnected>(&event.event))
    return "disconnected: " + lost->reason;
  if (std::holds_alternative<tuvra::HeartbeatEvent::Connected>(event.event)) return "connected";
  if (std::holds_alternative<tuvra::HeartbeatEvent::Reconnecting>(event.event)) return "reconnecting";
  return "other";
}

std::string next_event(rt::Receiver<tuvra::HeartbeatEvent>& events) {
  auto event = events.recv_blocking_for(tuvra::test::kPatience);
  if (event) return describe(*event);
  return event.error() == rt::TryRecvError::Closed ? "<closed>" : "<nothing>";
}

class StalledBackendTest : public ::testing::Test {
 protected:
  void SetUp() override { backend.on_text(tuvra::test::assign_code_on_register()); }

  std::size_t client_sockets() const { return tuvra::test::sockets_held_to(backend.port()); }
  bool silent_ones_given_up() const { return backend.silent_given_up() == backend.silent_count(); }

  void signaling_case(const StallCase& c) {
    tuvra::SignalingTimings timings;
    timings.ping_interval = 1h;  // only the limits under test may end the connection
    timings.pong_timeout = kLimit;
    timings.connect_limit = connect_limit_for(c.stall);
    std::size_t first = backend.connection_count();
    backend.set_silence(silence_of(c.stall));
    auto app = std::make_shared<tuvra::test::FakeApp>();
    auto [tx, rx] = rt::channel<tuvra::Outgoing>(tuvra::kSignalingQueueCapacity);
    auto started = Clock::now();
    tuvra::spawn_signaling(app, backend.ws_url(), std::move(rx), timings);
    if (c.stall == Stall::StopsReading) {
      auto peer = backend.wait_for_connection(first);
      ASSERT_TRUE(peer);
      ASSERT_TRUE(app->wait_for("code-assigned"));
      auto payloads = big_payloads();
      peer->stall();
      started = Clock::now();
      for (auto& payload : payloads)
        (void)tx.try_send(tuvra::Outgoing{tuvra::Outgoing::Relay{std::move(payload)}});
    }
    ASSERT_TRUE(app->wait_for("disconnected")) << "no \"disconnected\" at all";
    EXPECT_LT(Clock::now() - started, kBound);
    auto events = app->events_named("disconnected");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].payload, Json({{"reason", c.signaling_reason}}));
    EXPECT_TRUE(tx.is_closed()) << "the client task has ended";
    EXPECT_TRUE(eventually([&] { return client_sockets() == 0; })) << client_sockets() << " sockets left";
    EXPECT_TRUE(eventually([&] { return silent_ones_given_up(); }));

    backend.set_silence(Silence::None);
    std::size_t next = backend.connection_count();
    auto next_app = std::make_shared<tuvra::test::FakeApp>();
    auto [next_tx, next_rx] = rt::channel<tuvra::Outgoing>(tuvra::kSignalingQueueCapacity);
    tuvra::spawn_signaling(next_app, backend.ws_url(), std::move(next_rx), tuvra::SignalingTimings{});
    ASSERT_TRUE(backend.wait_for_connection(next));
    EXPECT_TRUE(next_app->wait_for("code-assigned"));
  }

  void heartbeat_case(const StallCase& c) {
    tuvra::HeartbeatTimings timings;
    timings.ping_interval = 1h;
    timings.pong_timeout = kLimit;
    timings.connect_limit = connect_limit_for(c.stall);
    timings.backoff_base = 10ms;
    timings.backoff_max = 80ms;
    timings.close_limit = 1s;
    timings.random = [] { return std::expected<std::uint64_t, std::string>(0); };
    constexpr const char* kHello = R"({"type":"unattended-hello","deviceId":"dev-1"})";
    std::size_t first = backend.connection_count();
    backend.set_silence(silence_of(c.stall));
    auto config = tuvra::heartbeat_config(backend.ws_url("/unattended"), "dev-1", "tok-1", timings);
    auto [outbound, events] = tuvra::spawn_heartbeat(std::move(config));
    auto started = Clock::now();
    if (c.stall == Stall::StopsReading) {
      auto peer = backend.wait_for_connection(first++);
      ASSERT_TRUE(peer);
      peer->send_text(kHello);
      ASSERT_EQ(next_event(events), "connected");
      auto payloads = big_payloads();
      peer->stall();
      started = Clock::now();
      for (auto& payload : payloads) {
        tuvra::HeartbeatOutbound item{tuvra::HeartbeatOutbound::Frame{
            tuvra::OutgoingBackendFrame{tuvra::OutgoingBackendFrame::Relay{std::move(payload)}}}};
        (void)outbound.try_send(std::move(item));
      }
    }
    std::string lost = std::string("disconnected: ") + c.heartbeat_reason;
    ASSERT_EQ(next_event(events), lost);
    EXPECT_LT(Clock::now() - started, kBound);
    EXPECT_EQ(next_event(events), "reconnecting");

    // The backend is well again: a later attempt connects. A silent one may
    // come first, and an attempt may still run out of the connect limit
    // under test, so every new connection is greeted.
    backend.set_silence(Silence::None);
    std::string event;
    std::size_t greeted = first;
    const auto give_up = Clock::now() + tuvra::test::kPatience;
    while (event != "connected" && Clock::now() < give_up) {
      while (auto peer = backend.wait_for_connection(greeted, 0ms)) {
        peer->send_text(kHello);
        ++greeted;
      }
      auto next = events.recv_blocking_for(20ms);
      if (next) {
        event = describe(*next);
        ASSERT_TRUE(event == "connected" || event == "reconnecting" || event == lost) << event;
      }
    }
    EXPECT_EQ(event, "connected");
    EXPECT_TRUE(eventually([&] { return client_sockets() == 1; })) << client_sockets() << " sockets held";
    EXPECT_TRUE(eventually([&] { return silent_ones_given_up(); }));

    tuvra::HeartbeatOutbound stop{tuvra::HeartbeatOutbound::Stop{}};
    ASSERT_TRUE(outbound.try_send(std::move(stop)));
    EXPECT_EQ(next_event(events), "<closed>");
    EXPECT_TRUE(eventually([&] { return client_sockets() == 0; }));
  }

  tuvra::test::TestBackend backend{{TrustedRoot::ca->issue({"localhost"})}};
};

TEST_F(StalledBackendTest, SignalingFailsWithinItsLimitsAndTheNextAttemptWorks) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    signaling_case(c);
  }
}

// The page ends a session that is still connecting: no event, nothing left,
// and a new session starts at once. The default limits apply here, so the
// attempt must end long before its 15 s run out.
TEST_F(StalledBackendTest, DisconnectStreamingEndsAConnectingClient) {
  tuvra::test::BackendEnvironment environment{backend};
  auto app = std::make_shared<tuvra::test::FakeApp>();
  tuvra::CommandContext ctx{app, tuvra::make_managed_states()};
  for (Silence silence : {Silence::BeforeTls, Silence::BeforeUpgrade}) {
    std::size_t silent = backend.silent_count();
    backend.set_silence(silence);
    ASSERT_EQ(tuvra::test::call_command(ctx, "start_signaling").value(), Json(nullptr));
    ASSERT_TRUE(backend.wait_for_silent(silent + 1));
    ASSERT_EQ(tuvra::test::call_command(ctx, "disconnect_streaming").value(), Json(nullptr));
    EXPECT_TRUE(eventually([&] { return silent_ones_given_up(); }, 10s));
    EXPECT_TRUE(eventually([&] { return client_sockets() == 0; }, 10s));
  }
  // A check that nothing happens: an ended attempt reports at once if at all.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(app->events_named("disconnected").empty()) << app->events_named("disconnected")[0].payload;

  backend.set_silence(Silence::None);
  ASSERT_EQ(tuvra::test::call_command(ctx, "start_signaling").value(), Json(nullptr));
  EXPECT_TRUE(app->wait_for("code-assigned"));
  EXPECT_EQ(tuvra::test::call_command(ctx, "disconnect_streaming").value(), Json(nullptr));
}

TEST_F(StalledBackendTest, HeartbeatCountsAStallAsAFailedAttemptAndReconnects) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    heartbeat_case(c);
  }
}

}  // namespace
