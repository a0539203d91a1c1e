#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "session/outbound.hpp"
#include "session/signaling.hpp"
#include "session/turn_config.hpp"
#include "support/command_call.hpp"
#include "support/fake_app.hpp"
#include "support/patience.hpp"
#include "support/test_backend.hpp"

namespace {

using namespace std::chrono_literals;
using tuvra::json::Json;
using tuvra::test::RecordedFrame;
using Kind = tuvra::test::RecordedFrame::Kind;

constexpr const char* kRegister = R"({"type":"register","role":"sharer"})";

class SignalingNetTest : public ::testing::Test {
 protected:
  void SetUp() override { backend.on_text(tuvra::test::assign_code_on_register("123456", 600)); }

  tuvra::CommandResult call(std::string_view name, const Json& args = Json::object()) {
    return tuvra::test::call_command(ctx, name, args);
  }
  // Starts signalling and waits until the backend has the register frame.
  std::shared_ptr<tuvra::test::WsPeer> start(std::size_t connection = 0) {
    auto started = call("start_signaling");
    EXPECT_TRUE(started.has_value()) << started.error();
    auto peer = backend.wait_for_connection(connection);
    if (peer) {
      EXPECT_TRUE(peer->wait_for_text(kRegister));
    }
    return peer;
  }
  // Runs the client directly with short intervals; keeps the queue sender.
  std::shared_ptr<tuvra::test::WsPeer> start_client(tuvra::SignalingTimings timings,
                                                    std::size_t connection = 0) {
    auto [tx, rx] = rt::channel<tuvra::Outgoing>(tuvra::kSignalingQueueCapacity);
    sender.emplace(std::move(tx));
    tuvra::spawn_signaling(app, backend.ws_url(), std::move(rx), timings);
    auto peer = backend.wait_for_connection(connection);
    if (peer) {
      EXPECT_TRUE(peer->wait_for_text(kRegister));
    }
    return peer;
  }
  std::vector<std::string> reasons() const {
    std::vector<std::string> out;
    for (auto& e : app->events_named("disconnected"))
      out.push_back(e.payload.at("reason").get<std::string>());
    return out;
  }
  bool signaling_state_empty() {
    std::lock_guard lock(ctx.states.signaling->mutex);
    return !ctx.states.signaling->sender.has_value();
  }
  bool sink_empty() { return !rt::block_on(tuvra::copy_outbound_sink(*ctx.states.outbound)).has_value(); }

  tuvra::test::TestBackend backend;
  tuvra::test::BackendEnvironment environment{backend};
  std::shared_ptr<tuvra::test::FakeApp> app = std::make_shared<tuvra::test::FakeApp>();
  tuvra::CommandContext ctx{app, tuvra::make_managed_states()};
  std::optional<rt::Sender<tuvra::Outgoing>> sender;
};

// The page's road up to the point where media would start, then the end of it.
TEST_F(SignalingNetTest, AdhocSessionUpToMedia) {
  ASSERT_EQ(call("disconnect_streaming").value(), Json(nullptr));
  auto peer = start();
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->target(), "/signal");
  EXPECT_EQ(peer->header("origin"), "http://127.0.0.1:" + std::to_string(backend.port()));

  ASSERT_TRUE(app->wait_for("code-assigned"));
  EXPECT_EQ(app->events_named("code-assigned")[0].payload, Json({{"code", "123456"}, {"expiresInSec", 600}}));

  peer->send_text(R"({"type":"peer-joined","viewerInfo":{"ipPrefix":"198.51.100","country":"DE"}})");
  ASSERT_TRUE(app->wait_for("peer-joined"));
  EXPECT_EQ(app->events_named("peer-joined")[0].payload,
            Json({{"ipPrefix", "198.51.100"}, {"country", "DE"}}));

  ASSERT_EQ(call("confirm_peer", {{"accepted", true}}).value(), Json(nullptr));
  EXPECT_TRUE(peer->wait_for_text(R"({"type":"confirm","accepted":true})"));

  peer->send_text(R"({"type":"relay","payload":{"kind":"sdp","sdp":"v=0"}})");
  ASSERT_TRUE(app->wait_for("relay"));
  EXPECT_EQ(app->events_named("relay")[0].payload, Json({{"payload", {{"kind", "sdp"}, {"sdp", "v=0"}}}}));

  // With the ad-hoc sink the ICE servers come over HTTPS from the same backend.
  backend.route("POST", "/turn-credentials",
                {200, R"({"urls":["turn:t.example:3478"],"username":"u","credential":"c","ttl":60})"});
  auto servers =
      rt::block_on(tuvra::acquire_ice_servers("123456", ctx.states.outbound, ctx.states.unattended));
  ASSERT_TRUE(servers.has_value()) << servers.error();
  EXPECT_EQ(servers->size(), 1u);
  ASSERT_EQ(backend.requests().size(), 1u);
  EXPECT_EQ(backend.requests()[0].body, R"({"code":"123456"})");

  // Ending the session: the goodbye leaves first, then a Close without status.
  ASSERT_EQ(call("disconnect_streaming").value(), Json(nullptr));
  EXPECT_TRUE(peer->wait_for_text(R"({"type":"relay","payload":{"kind":"bye"}})"));
  ASSERT_TRUE(peer->wait_for_kind(Kind::Close));
  auto frames = peer->frames();
  EXPECT_EQ(frames.back().kind, Kind::Close);
  EXPECT_FALSE(frames.back().close_code.has_value());
  EXPECT_TRUE(signaling_state_empty());
  EXPECT_TRUE(sink_empty());
  // A check that nothing happens: a "disconnected" would follow the close at once.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(reasons().empty()) << reasons().front();

  // A new session can start at once.
  ASSERT_TRUE(start(1));
}

TEST_F(SignalingNetTest, RejectionEndsSignalingQuietly) {
  auto peer = start();
  ASSERT_TRUE(peer);
  ASSERT_TRUE(app->wait_for("code-assigned"));
  ASSERT_EQ(call("confirm_peer", {{"accepted", false}}).value(), Json(nullptr));
  EXPECT_TRUE(peer->wait_for_text(R"({"type":"confirm","accepted":false})"));
  ASSERT_TRUE(peer->wait_for_kind(Kind::Close));
  EXPECT_TRUE(signaling_state_empty());
  EXPECT_TRUE(sink_empty());
  // A check that nothing happens: a "disconnected" would follow the close at once.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(reasons().empty());
  EXPECT_EQ(call("confirm_peer", {{"accepted", true}}).error(), "signaling not started");
  ASSERT_TRUE(start(1));
}

TEST_F(SignalingNetTest, ErrorFrameReportsWhileTheConnectionStays) {
  auto peer = start();
  ASSERT_TRUE(peer);
  peer->send_text(R"({"type":"error","code":"rate-limit","message":"too many codes"})");
  ASSERT_TRUE(app->wait_for("disconnected"));
  EXPECT_EQ(reasons(), std::vector<std::string>{"rate-limit: too many codes"});

  peer->send_text(R"({"type":"code-assigned","code":"777777","expiresInSec":5})");
  ASSERT_TRUE(app->wait_for("code-assigned", 2));

  peer->close(1000, "bye");
  ASSERT_TRUE(app->wait_for("disconnected", 2));
  EXPECT_EQ(reasons().back(), "close code=1000 reason=bye");

  // The dead sender stays until disconnect_streaming takes it.
  EXPECT_EQ(call("start_signaling").error(), "signaling already running — call disconnect_streaming first");
  EXPECT_EQ(call("confirm_peer", {{"accepted", false}}).error(), "channel closed");
  EXPECT_FALSE(signaling_state_empty());
  EXPECT_FALSE(sink_empty());
  ASSERT_EQ(call("disconnect_streaming").value(), Json(nullptr));
  EXPECT_TRUE(signaling_state_empty());
  ASSERT_TRUE(start(1));
}

TEST_F(SignalingNetTest, EndsOfTheConnectionGiveTheirReasons) {
  struct Case {
    std::function<void(tuvra::test::WsPeer&)> end;
    std::string reason;
  };
  const Case cases[] = {
      {[](auto& p) { p.close(4001, ""); }, "close code=4001 reason="},
      {[](auto& p) { p.close(std::nullopt); }, "close without frame"},
      {[](auto& p) { p.drop(); }, "socket EOF"},
  };
  std::size_t index = 0;
  for (const auto& c : cases) {
    ASSERT_EQ(call("disconnect_streaming").value(), Json(nullptr));
    auto peer = start(index++);
    ASSERT_TRUE(peer);
    // The register frame can reach the backend before its send has completed
    // in the client; an end that comes first makes that send fail.
    ASSERT_TRUE(app->wait_for("code-assigned", index));
    c.end(*peer);
    ASSERT_TRUE(app->wait_for("disconnected", index)) << c.reason;
    EXPECT_EQ(reasons().back(), c.reason);
  }
  // A check that nothing happens: a second "disconnected" would follow the first at once.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(reasons().size(), std::size(cases)) << "\"disconnected\" is emitted once per connection";
}

TEST_F(SignalingNetTest, PingsAreAnsweredAndOddFramesIgnored) {
  auto peer = start();
  ASSERT_TRUE(peer);
  ASSERT_TRUE(app->wait_for("code-assigned"));
  peer->send_ping("abcd");
  ASSERT_TRUE(peer->wait_for([](const std::vector<RecordedFrame>& frames) {
    for (const auto& f : frames) {
      if (f.kind == Kind::Pong && f.data == "abcd") return true;
    }
    return false;
  }));
  peer->send_binary(std::string("\x00\x01", 2));
  peer->send_text("not json");
  peer->send_text(R"({"type":"Code-assigned","code":"1","expiresInSec":1})");
  peer->send_text(R"({"type":"code-assigned","code":"222222","expiresInSec":1})");
  ASSERT_TRUE(app->wait_for("code-assigned", 2));
  auto codes = app->events_named("code-assigned");
  EXPECT_EQ(codes.back().payload.at("code"), "222222");
  EXPECT_TRUE(reasons().empty());
}

// Only Pongs are signs of life: a backend that goes on pinging us is as dead
// as a silent one when it never answers our pings.
TEST_F(SignalingNetTest, StalledBackendGivesNoPong) {
  struct Case {
    const char* name;
    bool backend_pings;
  };
  const Case cases[] = {{"silent", false}, {"pinging", true}};
  std::size_t connection = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t index = connection++;
    auto peer = start_client({std::chrono::milliseconds(100), std::chrono::milliseconds(250), 1s}, index);
    ASSERT_TRUE(peer);
    peer->stall();
    // The backend keeps pinging for far longer than the pong timeout, so the
    // end must come while it does.
    const auto pinging_until = std::chrono::steady_clock::now() + tuvra::test::kPatience;
    bool ended = false;
    while (!ended && std::chrono::steady_clock::now() < pinging_until) {
      if (c.backend_pings) peer->send_ping("beat");
      ended = app->wait_for("disconnected", index + 1, std::chrono::milliseconds(40));
    }
    ASSERT_TRUE(ended) << "no end while the backend went on pinging";
    auto reason = reasons().back();
    EXPECT_TRUE(reason.starts_with("no pong for ")) << reason;
    EXPECT_TRUE(reason.ends_with("s")) << reason;
  }
}

TEST_F(SignalingNetTest, AnsweredPingsKeepTheConnectionAndQueuedFramesLeaveBeforeTheClose) {
  // Pings never come closer than their interval, so the last of these leaves
  // after the pong limit has run out: only the answers kept the connection.
  // The limit gives a loaded machine time to answer each ping.
  constexpr auto kInterval = std::chrono::milliseconds(100);
  constexpr auto kPongLimit = 2s;
  constexpr std::size_t kPings = kPongLimit / kInterval + 2;
  auto peer = start_client({kInterval, kPongLimit, 1s});
  ASSERT_TRUE(peer);
  ASSERT_TRUE(peer->wait_for_kind(Kind::Ping, kPings))
      << peer->count(Kind::Ping) << " pings; ends: " << testing::PrintToString(reasons());
  for (const auto& f : peer->frames()) {
    if (f.kind == Kind::Ping) {
      EXPECT_TRUE(f.data.empty());
    }
  }
  EXPECT_TRUE(reasons().empty());

  for (bool accepted : {true, false, true}) {
    ASSERT_TRUE(sender->try_send(tuvra::Outgoing{tuvra::Outgoing::Confirm{accepted}}));
  }
  sender.reset();
  ASSERT_TRUE(peer->wait_for_kind(Kind::Close));
  std::vector<std::string> tail;
  for (const auto& f : peer->frames()) {
    if (f.kind == Kind::Text) tail.push_back(f.data);
  }
  ASSERT_EQ(tail.size(), 4u);
  EXPECT_EQ(tail[1], R"({"type":"confirm","accepted":true})");
  EXPECT_EQ(tail[2], R"({"type":"confirm","accepted":false})");
  EXPECT_EQ(tail[3], R"({"type":"confirm","accepted":true})");
  // A check that nothing happens: a "disconnected" would follow the close at once.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(reasons().empty());
}

TEST_F(SignalingNetTest, FailuresBeforeTheConnection) {
  struct Case {
    std::string url;
    std::optional<std::string> origin;
    std::string reason_start;
  };
  const Case cases[] = {
      {backend.ws_url(), "a\nb", "invalid origin \"a\\nb\": failed to parse header value"},
      {backend.ws_url(), std::string("x\x7f"), "invalid origin \"x\\u{7f}\": failed to parse header value"},
      {"ws://127.0.0.1:1/signal", std::nullopt, "connect failed: "},
      {"ws://", std::nullopt, "invalid signaling url: "},
      {"ws://exa mple/signal", std::nullopt, "invalid signaling url: "},
  };
  std::size_t n = 0;
  for (const auto& c : cases) {
    ASSERT_EQ(call("disconnect_streaming").value(), Json(nullptr));
    setenv("TUVRA_BACKEND_WS", c.url.c_str(), 1);
    if (c.origin) {
      setenv("TUVRA_SHARER_ORIGIN", c.origin->c_str(), 1);
    } else {
      unsetenv("TUVRA_SHARER_ORIGIN");
    }
    ASSERT_EQ(call("start_signaling").value(), Json(nullptr)) << c.url;
    ASSERT_TRUE(app->wait_for("disconnected", ++n)) << c.url;
    EXPECT_TRUE(reasons().back().starts_with(c.reason_start)) << reasons().back();
    EXPECT_FALSE(signaling_state_empty());
  }
  EXPECT_EQ(backend.connection_count(), 0u);
}

TEST_F(SignalingNetTest, NonAsciiOriginPassesAndRefusedUrlStartsNothing) {
  setenv("TUVRA_SHARER_ORIGIN", "https://bücher.example", 1);
  auto peer = start();
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->header("origin"), "https://bücher.example");
  ASSERT_EQ(call("disconnect_streaming").value(), Json(nullptr));

  setenv("TUVRA_BACKEND_WS", "http://127.0.0.1:1/signal", 1);
  EXPECT_EQ(
      call("start_signaling").error(),
      "Ungültige Backend-URL \"http://127.0.0.1:1/signal\": erwartet wird eine WebSocket-URL (wss://…).");
  EXPECT_TRUE(signaling_state_empty());
  EXPECT_TRUE(sink_empty());
}

}  // namespace
