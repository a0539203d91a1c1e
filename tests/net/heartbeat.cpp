// The unattended backend connection against the loopback test backend: the
// handshake headers, the pre-hello buffer, frames in both directions, the
// close codes, back-off with its attempt counter, stop, and the pong limit.
// Intervals are milliseconds here and the jitter draw is fixed at 0, so a
// delay d is reported as d - d/2.
#include "unattended/heartbeat.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <regex>
#include <thread>

#include "support/recording_logger.hpp"
#include "support/test_backend.hpp"

namespace {

using namespace std::chrono_literals;
using tuvra::HeartbeatEvent;
using tuvra::HeartbeatOutbound;
using tuvra::OutgoingBackendFrame;
using tuvra::json::Json;
using tuvra::test::RecordedFrame;
using Kind = tuvra::test::RecordedFrame::Kind;

constexpr const char* kHello = R"({"type":"unattended-hello","deviceId":"dev-1"})";

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

std::string describe(const HeartbeatEvent& event) {
  return std::visit(Overloaded{
                        [](const HeartbeatEvent::Connected& e) { return "connected " + e.device_id; },
                        [](const HeartbeatEvent::PwCheck& e) {
                          return "pw-check " + e.attempt + " auto=" + (e.auto_accept ? "true" : "false") +
                                 " id=" + (e.attempt_id ? std::to_string(*e.attempt_id) : "none");
                        },
                        [](const HeartbeatEvent::PeerJoined&) { return std::string("peer-joined"); },
                        [](const HeartbeatEvent::Relay& e) { return "relay " + e.payload.dump(); },
                        [](const HeartbeatEvent::TurnCredentials& e) {
                          return "turn " + (e.credentials ? e.credentials->username : std::string("none"));
                        },
                        [](const HeartbeatEvent::Disconnected& e) { return "disconnected: " + e.reason; },
                        [](const HeartbeatEvent::Reconnecting& e) {
                          auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(e.after).count();
                          return "reconnecting after=" + std::to_string(ms) +
                                 "ms attempt=" + std::to_string(e.attempt);
                        },
                        [](const HeartbeatEvent::Revoked&) { return std::string("revoked"); },
                        [](const HeartbeatEvent::Superseded&) { return std::string("superseded"); },
                    },
                    event.event);
}

OutgoingBackendFrame relay(int n) { return {OutgoingBackendFrame::Relay{Json{{"n", n}}}}; }
std::string relay_text(int n) { return R"({"type":"relay","payload":{"n":)" + std::to_string(n) + "}}"; }

// A port on loopback that refuses connections.
std::uint16_t closed_port() {
  tuvra::test::TestBackend gone;
  return gone.port();
}

class HeartbeatNetTest : public ::testing::Test {
 protected:
  static tuvra::HeartbeatTimings fast() {
    tuvra::HeartbeatTimings t;
    t.backoff_base = 10ms;
    t.backoff_max = 80ms;
    t.close_limit = 1s;
    t.random = [] { return std::expected<std::uint64_t, std::string>(0); };
    return t;
  }

  void start(std::string url, tuvra::HeartbeatTimings timings = fast(), std::string device_id = "dev-1",
             std::string token = "tok-1") {
    auto config = tuvra::heartbeat_config(std::move(url), std::move(device_id), std::move(token), timings);
    auto [tx, rx] = tuvra::spawn_heartbeat(std::move(config));
    sender.emplace(std::move(tx));
    events.emplace(std::move(rx));
  }
  void start() { start(backend.ws_url("/unattended")); }

  // The next event as text; "<closed>" when the task has ended.
  std::string next(std::chrono::milliseconds limit = tuvra::test::kPatience) {
    auto event = events->recv_blocking_for(limit);
    if (event) return describe(*event);
    return event.error() == rt::TryRecvError::Closed ? "<closed>" : "<nothing>";
  }
  // The next event that is neither of the two connection-loss kinds' partner.
  std::string next_reconnecting() {
    for (;;) {
      std::string e = next();
      if (!e.starts_with("disconnected")) return e;
    }
  }

  void queue(OutgoingBackendFrame frame) {
    HeartbeatOutbound item{HeartbeatOutbound::Frame{std::move(frame)}};
    ASSERT_TRUE(rt::block_on(sender->send(std::move(item))).has_value());
  }
  void queue_stop() {
    HeartbeatOutbound item{HeartbeatOutbound::Stop{}};
    ASSERT_TRUE(rt::block_on(sender->send(std::move(item))).has_value());
  }
  std::size_t logged(std::string_view part) const {
    std::size_t n = 0;
    for (const auto& line : records.lines()) n += line.find(part) != std::string::npos;
    return n;
  }

  tuvra::test::RecordingLogger& records = tuvra::test::RecordingLogger::install();
  tuvra::test::TestBackend backend;
  std::optional<rt::Sender<HeartbeatOutbound>> sender;
  std::optional<rt::Receiver<HeartbeatEvent>> events;
};

TEST_F(HeartbeatNetTest, HandshakeHeadersAndFramesWaitingForTheGreeting) {
  start();
  queue(relay(1));  // waits in the queue while the client connects
  auto peer = backend.wait_for_connection();
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->target(), "/unattended");
  EXPECT_EQ(peer->header("authorization"), "Bearer tok-1");
  EXPECT_EQ(peer->header("x-tuvra-device-id"), "dev-1");
  EXPECT_EQ(peer->header("origin"), "http://127.0.0.1:" + std::to_string(backend.port()));

  // A password check before the greeting is passed on; the queued frame is held back.
  peer->send_text(R"({"attempt":"geheim","autoAccept":false,"type":"pw-check"})");
  EXPECT_EQ(next(), "pw-check geheim auto=false id=none");
  EXPECT_TRUE(peer->texts().empty()) << peer->texts().front();

  // The greeting's id is passed on as it comes, after the buffer was flushed.
  peer->send_text(R"({"type":"unattended-hello","deviceId":"another-id"})");
  EXPECT_EQ(next(), "connected another-id");
  EXPECT_TRUE(peer->wait_for_text(relay_text(1)));

  // Once established, frames go out as they are queued, in order.
  queue(relay(2));
  queue({OutgoingBackendFrame::TurnCredentialsRequest{}});
  ASSERT_TRUE(peer->wait_for([](const auto& frames) { return frames.size() >= 3; }));
  EXPECT_EQ(peer->texts(), (std::vector<std::string>{relay_text(1), relay_text(2),
                                                     R"({"type":"turn-credentials-request"})"}));
  // A second greeting is reported again.
  peer->send_text(kHello);
  EXPECT_EQ(next(), "connected dev-1");
}

TEST_F(HeartbeatNetTest, FullPreHelloBufferDropsTheOldestFrame) {
  start();
  auto peer = backend.wait_for_connection();
  ASSERT_TRUE(peer);
  for (int n = 1; n <= 33; ++n) queue(relay(n));
  peer->send_text(kHello);
  EXPECT_EQ(next(), "connected dev-1");
  ASSERT_TRUE(peer->wait_for([](const auto& frames) { return frames.size() >= 32; }));
  std::vector<std::string> expected;
  for (int n = 2; n <= 33; ++n) expected.push_back(relay_text(n));
  EXPECT_EQ(peer->texts(), expected);
  EXPECT_EQ(logged("WARN tuvra_sharer::heartbeat: [heartbeat] pre-hello buffer full — dropping the oldest "
                   "outbound frame"),
            1u);
}

TEST_F(HeartbeatNetTest, BackendMessagesBecomeEventsInOrder) {
  start();
  auto peer = backend.wait_for_connection();
  ASSERT_TRUE(peer);
  peer->send_text(kHello);
  ASSERT_EQ(next(), "connected dev-1");

  const std::string unknown = R"({"type":"ping"})";
  peer->send_text(unknown);                        // skipped with a warning
  peer->send_binary(R"({"type":"peer-joined"})");  // binary messages are ignored
  peer->send_text(R"({"type":"turn-credentials","credentials":{"urls":[],"username":"u","credential":"c"}})");
  peer->send_ping("abc");
  peer->send_text(R"({"type":"peer-joined","extra":17})");
  peer->send_text(R"({"type":"relay","payload":null})");
  peer->send_text(R"({"type":"relay","payload":{"kind":"ice","candidate":{"candidate":"c"}}})");
  peer->send_text(R"({"type":"turn-credentials","credentials":null})");
  peer->send_text(R"({"type":"turn-credentials","credentials":{"urls":["turn:a"],"username":"u1",)"
                  R"("credential":"c1","ttl":60}})");
  peer->send_text(R"({"type":"pw-check","attempt":"x","autoAccept":true,"attemptId":18446744073709551615})");

  EXPECT_EQ(next(), "peer-joined");
  EXPECT_EQ(next(), "relay null");
  EXPECT_EQ(next(), R"(relay {"candidate":{"candidate":"c"},"kind":"ice"})");
  EXPECT_EQ(next(), "turn none");
  EXPECT_EQ(next(), "turn u1");
  EXPECT_EQ(next(), "pw-check x auto=true id=18446744073709551615");
  EXPECT_EQ(next(300ms), "<nothing>") << "the connection stays up";

  // The backend's ping is answered with its payload.
  ASSERT_TRUE(peer->wait_for([](const auto& frames) {
    for (const auto& f : frames) {
      if (f.kind == Kind::Pong && f.data == "abc") return true;
    }
    return false;
  }));
  EXPECT_EQ(logged("WARN tuvra_sharer::heartbeat: [heartbeat] unknown/malformed backend frame (" +
                   std::to_string(unknown.size()) + " bytes): "),
            1u);
  EXPECT_EQ(logged("[heartbeat] unknown/malformed backend frame"), 2u) << "the defective credentials too";
  EXPECT_EQ(backend.connection_count(), 1u);
}

TEST_F(HeartbeatNetTest, CloseCodesDecideBetweenRetryRevokedAndSuperseded) {
  struct Case {
    std::optional<std::uint16_t> code;
    const char* reason;
    std::vector<std::string> events;  // until the retry, or until the task ended
    bool rate_limited;
  };
  // With base 10 ms and cap 80 ms the rate-limit jump is to attempt 3 (80 ms, reported 40 ms).
  const std::vector<Case> cases = {
      {4429,
       "slow down",
       {"disconnected: close code=4429 reason=slow down", "reconnecting after=40ms attempt=4"},
       true},
      {4401,
       "rate limit",
       {"disconnected: close code=4401 reason=rate limit", "reconnecting after=40ms attempt=4"},
       true},
      {4401, "Rate limit", {"revoked", "<closed>"}, false},
      {4401, "", {"revoked", "<closed>"}, false},
      {4408, "replaced", {"superseded", "<closed>"}, false},
      {4000, "bye", {"disconnected: close code=4000 reason=bye", "reconnecting after=5ms attempt=1"}, false},
      {std::nullopt, "", {"disconnected: close without frame", "reconnecting after=5ms attempt=1"}, false},
  };
  for (const auto& c : cases) {
    std::string label = c.code ? std::to_string(*c.code) + " '" + c.reason + "'" : "no status";
    records.clear();
    tuvra::test::TestBackend server;
    start(server.ws_url("/unattended"));
    auto peer = server.wait_for_connection();
    ASSERT_TRUE(peer) << label;
    peer->close(c.code, c.reason);
    std::vector<std::string> seen;
    for (std::size_t i = 0; i < c.events.size(); ++i) seen.push_back(next());
    EXPECT_EQ(seen, c.events) << label;
    EXPECT_EQ(logged("WARN tuvra_sharer::heartbeat: [heartbeat] backend rate-limited the bearer upgrade — "
                     "retrying at max backoff"),
              c.rate_limited ? 1u : 0u)
        << label;
    if (c.events.back() == "<closed>") {
      // "<closed>" is the task's end: no attempt can follow it.
      EXPECT_EQ(server.connection_count(), 1u) << label << ": no new attempt after the end";
      EXPECT_EQ(peer->count(Kind::Text), 0u) << label;
    } else {
      EXPECT_TRUE(server.wait_for_connection(1)) << label << ": a new attempt follows";
    }
    sender.reset();
    events.reset();
  }
}

TEST_F(HeartbeatNetTest, ErrorFrameEndsTheConnectionWithoutACloseOfItsOwn) {
  start();
  auto peer = backend.wait_for_connection();
  ASSERT_TRUE(peer);
  peer->send_text(kHello);
  ASSERT_EQ(next(), "connected dev-1");
  peer->send_text(R"({"type":"error","code":"E42","message":"kaputt"})");
  EXPECT_EQ(next(), "disconnected: backend error E42: kaputt");
  EXPECT_EQ(next(), "reconnecting after=5ms attempt=1");
  ASSERT_TRUE(backend.wait_for_connection(1));
  EXPECT_TRUE(peer->wait_until_ended());
  EXPECT_EQ(peer->count(Kind::Close), 0u);
}

TEST_F(HeartbeatNetTest, FailedAttemptsDoubleTheDelayAndAGreetingResetsIt) {
  // Without a greeting the counter keeps growing, up to the cap.
  start("ws://127.0.0.1:" + std::to_string(closed_port()) + "/unattended");
  std::string first = next();
  EXPECT_TRUE(first.starts_with("disconnected: connect: ")) << first;
  std::vector<std::string> delays = {next()};
  for (int i = 0; i < 4; ++i) delays.push_back(next_reconnecting());
  EXPECT_EQ(delays, (std::vector<std::string>{
                        "reconnecting after=5ms attempt=1", "reconnecting after=10ms attempt=2",
                        "reconnecting after=20ms attempt=3", "reconnecting after=40ms attempt=4",
                        "reconnecting after=40ms attempt=5"}));
  sender.reset();
  events.reset();

  // Connections dropped before the greeting count on; one that had its
  // greeting starts over at the first delay.
  start();
  for (std::size_t i = 0; i < 2; ++i) {
    auto peer = backend.wait_for_connection(i);
    ASSERT_TRUE(peer);
    peer->drop();
    std::string lost = next();
    EXPECT_TRUE(lost == "disconnected: socket EOF" || lost.starts_with("disconnected: read: ")) << lost;
    EXPECT_EQ(next(), "reconnecting after=" + std::to_string(5 << i) + "ms attempt=" + std::to_string(i + 1));
  }
  auto third = backend.wait_for_connection(2);
  ASSERT_TRUE(third);
  third->send_text(kHello);
  ASSERT_EQ(next(), "connected dev-1");
  third->drop();
  EXPECT_EQ(next_reconnecting(), "reconnecting after=5ms attempt=1");
}

TEST_F(HeartbeatNetTest, UnusableUrlIsRetriedLikeAnyLoss) {
  start("http://127.0.0.1:1/unattended");
  std::string first = next();
  EXPECT_TRUE(first.starts_with("disconnected: invalid ws url: ")) << first;
  EXPECT_EQ(next(), "reconnecting after=5ms attempt=1");
}

TEST_F(HeartbeatNetTest, StopClosesWithoutStatusOrEndsTheBackoffAtOnce) {
  start();
  auto peer = backend.wait_for_connection();
  ASSERT_TRUE(peer);
  peer->send_text(kHello);
  ASSERT_EQ(next(), "connected dev-1");
  queue_stop();
  ASSERT_TRUE(peer->wait_for_kind(Kind::Close));
  EXPECT_FALSE(peer->frames().back().close_code.has_value());
  EXPECT_EQ(next(), "<closed>");
  EXPECT_EQ(backend.connection_count(), 1u);

  // During a long back-off the stop is taken at once: the task ends while
  // most of the back-off is still ahead.
  auto slow = fast();
  slow.backoff_base = 120s;
  slow.backoff_max = 600s;
  start("ws://127.0.0.1:" + std::to_string(closed_port()) + "/unattended", slow);
  EXPECT_TRUE(next().starts_with("disconnected: connect: "));
  EXPECT_EQ(next(), "reconnecting after=60000ms attempt=1");
  queue_stop();
  EXPECT_EQ(next(), "<closed>");

  // So does the end of the outbound queue.
  start("ws://127.0.0.1:" + std::to_string(closed_port()) + "/unattended", slow);
  EXPECT_TRUE(next().starts_with("disconnected: connect: "));
  EXPECT_EQ(next(), "reconnecting after=60000ms attempt=1");
  sender.reset();
  EXPECT_EQ(next(), "<closed>");
}

TEST_F(HeartbeatNetTest, FramesOfALostConnectionOrQueuedDuringBackoffAreNotSent) {
  // The two frames below must be queued while the back-off runs: long enough
  // for a loaded machine.
  auto t = fast();
  t.backoff_base = 4s;
  t.backoff_max = 4s;
  start(backend.ws_url("/unattended"), t);
  auto first = backend.wait_for_connection();
  ASSERT_TRUE(first);
  queue(relay(1));  // buffered before the greeting, lost with the connection
  // The queue is read before the socket, so once this message is through the
  // frame sits in the buffer.
  first->send_text(R"({"type":"peer-joined"})");
  ASSERT_EQ(next(), "peer-joined");
  first->drop();
  next();
  ASSERT_EQ(next(), "reconnecting after=2000ms attempt=1");
  queue(relay(2));  // during the back-off
  queue(relay(3));
  auto second = backend.wait_for_connection(1);
  ASSERT_TRUE(second);
  second->send_text(kHello);
  ASSERT_EQ(next(), "connected dev-1");
  second->send_text(R"({"type":"peer-joined"})");
  ASSERT_EQ(next(), "peer-joined");
  EXPECT_TRUE(second->texts().empty()) << second->texts().front();
  EXPECT_EQ(
      logged("DEBUG tuvra_sharer::heartbeat: [heartbeat] dropping outbound frame — disconnected, backoff "
             "in progress"),
      2u);
}

TEST_F(HeartbeatNetTest, SilentBackendIsGivenUpAfterThePongLimit) {
  auto t = fast();
  t.ping_interval = 50ms;
  t.pong_timeout = 1s;
  start(backend.ws_url("/unattended"), t);
  auto peer = backend.wait_for_connection();
  ASSERT_TRUE(peer);
  peer->send_text(kHello);
  ASSERT_EQ(next(), "connected dev-1");
  // Answered pings keep the connection up, beyond the pong limit: pings
  // never come closer than their interval.
  ASSERT_TRUE(peer->wait_for_kind(Kind::Ping, t.pong_timeout / t.ping_interval + 5));
  for (const auto& f : peer->frames()) {
    if (f.kind == Kind::Ping) {
      EXPECT_EQ(f.data, "");
    }
  }
  EXPECT_EQ(next(10ms), "<nothing>");
  peer->stall();
  // The silence is named in whole seconds, at least the limit; a loaded
  // machine may notice it a second later.
  std::string lost = next();
  std::smatch seconds;
  ASSERT_TRUE(std::regex_match(lost, seconds, std::regex("disconnected: no pong for ([0-9]+)s"))) << lost;
  EXPECT_GE(std::stoi(seconds[1]), 1) << lost;
  EXPECT_EQ(next(), "reconnecting after=5ms attempt=1");
}

TEST_F(HeartbeatNetTest, HeaderValuesWithLineBreaksAreLeftOut) {
  ::setenv("TUVRA_SHARER_ORIGIN", "http://a\nb", 1);
  start(backend.ws_url("/unattended"), fast(), "dev\r1", "tok\nevil");
  ::unsetenv("TUVRA_SHARER_ORIGIN");
  auto peer = backend.wait_for_connection();
  ASSERT_TRUE(peer) << "the connection is still attempted";
  EXPECT_FALSE(peer->header("origin").has_value());
  EXPECT_FALSE(peer->header("authorization").has_value());
  EXPECT_FALSE(peer->header("x-tuvra-device-id").has_value());
}

TEST_F(HeartbeatNetTest, WithoutAnEventReaderTheConnectionIsKept) {
  start();
  events.reset();
  auto first = backend.wait_for_connection();
  ASSERT_TRUE(first);
  first->send_text(kHello);
  first->send_text(R"({"type":"peer-joined"})");
  first->drop();
  auto second = backend.wait_for_connection(1);
  ASSERT_TRUE(second) << "reconnects although nobody reads the events";
  queue_stop();
  EXPECT_TRUE(second->wait_for_kind(Kind::Close));
}

}  // namespace
