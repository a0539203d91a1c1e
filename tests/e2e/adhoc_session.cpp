// ctest-timeout: 300
// Whole ad-hoc sessions with a real browser as the viewer. Everything runs in
// a network namespace of this test (a veth pair, no way out): the program's
// commands go through the dispatcher as the page sends them, signalling
// through the loopback test backend, and headless Chromium runs the viewer
// page. The screen is a private Xvfb with two RandR monitors.
//
// The test plays two parts: the page (it answers the program's events with
// commands, holding the viewer's offer and candidates back until
// start_streaming has succeeded) and the viewer's signalling (it carries
// relay payloads between the backend and the browser).
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "session_bytes.hpp"
#include "support/chromium.hpp"
#include "support/command_call.hpp"
#include "support/debug_log_capture.hpp"
#include "support/fake_app.hpp"
#include "support/netns.hpp"
#include "support/test_backend.hpp"
#include "support/turn_server.hpp"
#include "support/x11_paint.hpp"
#include "support/x11_probe.hpp"
#include "support/xvfb.hpp"

namespace tuvra {
namespace {

using namespace std::chrono_literals;
using json::Json;

constexpr const char* kSharerAddress = "10.77.0.1";
constexpr const char* kCode = "482913";

struct Rect {
  int x, y, width, height;
};
// Monitor 0 has an odd size: the video carries it cut to even.
constexpr Rect kMonitorA{0, 0, 801, 601};
constexpr Rect kMonitorB{900, 120, 640, 360};
constexpr Rect kBox{200, 150, 200, 150};  // inside monitor 0
constexpr std::uint32_t kBackground = 0x202020;
constexpr std::uint32_t kBoxColour = 0xe05020;
constexpr std::uint32_t kMonitorBColour = 0x30c060;
// VP8 at the start bitrate keeps a flat colour this close.
constexpr int kColourTolerance = 24;

class NamespaceEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    auto entered = test::enter_private_netns();
    ASSERT_TRUE(entered) << entered.error();
    auto veth =
        test::add_veth_pair("tuvra-s", std::string(kSharerAddress) + "/24", "tuvra-v", "10.77.0.2/24");
    ASSERT_TRUE(veth) << veth.error();
    // A way out that leads nowhere, so UPnP's search is sent (and unanswered) as on a real network.
    auto route = test::run_checked("ip route add default dev tuvra-s");
    ASSERT_TRUE(route) << route.error();
  }
};
const auto* const kNamespace = ::testing::AddGlobalTestEnvironment(new NamespaceEnvironment);

Json relay_frame(Json payload) {
  Json frame = Json::object();
  frame["type"] = "relay";
  frame["payload"] = std::move(payload);
  return frame;
}

std::string colour_text(const Json& rgb) { return rgb.dump(); }

// Within the tolerance on every channel.
bool near_colour(const Json& rgb, std::uint32_t expected) {
  if (!rgb.is_array() || rgb.size() != 3) return false;
  for (int i = 0; i < 3; ++i) {
    int want = static_cast<int>((expected >> (16 - 8 * i)) & 0xff);
    if (std::abs(rgb[i].get<int>() - want) > kColourTolerance) return false;
  }
  return true;
}

class AdhocSession : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { log_ = new test::DebugLogCapture(); }
  static void TearDownTestSuite() {
    delete log_;
    log_ = nullptr;
  }

  void SetUp() override {
    log_->clear();
    xvfb.export_display();
    xvfb.add_monitor("left", kMonitorA.width, kMonitorA.height, kMonitorA.x, kMonitorA.y);
    xvfb.add_monitor("right", kMonitorB.width, kMonitorB.height, kMonitorB.x, kMonitorB.y);
    {
      test::RootPainter paint(xvfb.display());
      paint.fill(kMonitorA.x, kMonitorA.y, kMonitorA.width, kMonitorA.height, kBackground);
      paint.fill(kBox.x, kBox.y, kBox.width, kBox.height, kBoxColour);
      paint.fill(kMonitorB.x, kMonitorB.y, kMonitorB.width, kMonitorB.height, kMonitorBColour);
      paint.sync();
    }
    backend.on_text(test::assign_code_on_register(kCode, 600));
    auto viewer = test::launch_viewer();
    ASSERT_TRUE(viewer) << viewer.error();
    browser = std::move(viewer->browser);
    page = viewer->page;
  }

  void TearDown() override {
    if (browser && !page.empty()) (void)browser->evaluate(page, "viewer.stop()");
    (void)call("disconnect_streaming", {{"sendBye", false}});
    // The streaming loop ends on its next pass once the switch channel is
    // closed; give it that pass before the display goes away.
    std::this_thread::sleep_for(300ms);
  }

  CommandResult call(std::string_view name, const Json& args = Json::object()) {
    return test::call_command(ctx, name, args, 30s);
  }
  void expect_null(const CommandResult& result, std::string_view what) {
    EXPECT_TRUE(result.has_value()) << what << " failed: " << result.error();
    if (result) {
      EXPECT_EQ(*result, Json(nullptr)) << what;
    }
  }

  Json eval(const std::string& js) {
    auto r = browser->evaluate(page, js);
    EXPECT_TRUE(r) << js << ": " << r.error();
    return r ? *r : Json();
  }

  // The page's start of a session, up to the accepted viewer.
  std::shared_ptr<test::WsPeer> open_session(std::size_t connection) {
    expect_null(call("disconnect_streaming"), "disconnect_streaming before the session");
    expect_null(call("start_signaling"), "start_signaling");
    auto peer = backend.wait_for_connection(connection);
    if (!peer) {
      ADD_FAILURE() << "no signalling connection " << connection;
      return nullptr;
    }
    EXPECT_TRUE(app->wait_for("code-assigned", connection + 1));
    peer->send_text(R"({"type":"peer-joined","viewerInfo":{"ipPrefix":"10.77.0","country":"DE"}})");
    EXPECT_TRUE(app->wait_for("peer-joined", page_peer_joins + 1));
    ++page_peer_joins;
    expect_null(call("confirm_peer", {{"accepted", true}}), "confirm_peer");
    EXPECT_TRUE(peer->wait_for_text(R"({"type":"confirm","accepted":true})"));
    ws = peer;
    return peer;
  }

  // The viewer makes its offer and sends it and its first candidates through
  // the backend; the page receives them before the stream exists.
  void viewer_offers(const std::string& options) {
    std::string offer = eval("viewer.start(" + options + ")");
    Json sdp = Json::object();
    sdp["sdp"] = offer;
    sdp["type"] = "offer";
    Json payload = Json::object();
    payload["kind"] = "sdp";
    payload["sdp"] = std::move(sdp);
    ws->send_text(relay_frame(std::move(payload)).dump());
    std::this_thread::sleep_for(200ms);
    viewer_candidates_to_backend();
    ASSERT_TRUE(app->wait_for("relay", page_relays_seen + 1)) << "the viewer's offer did not reach the page";
  }

  void start_streaming(std::uint32_t monitor) {
    expect_null(call("start_streaming", {{"monitorId", monitor}, {"sessionCode", kCode}}), "start_streaming");
    streaming = true;
  }

  // The page: relay events become commands once the stream exists.
  void page_forward() {
    if (!streaming) return;
    auto relays = app->events_named("relay");
    for (; page_relays_seen < relays.size(); ++page_relays_seen) {
      const Json& payload = relays[page_relays_seen].payload["payload"];
      std::string kind = payload.value("kind", "");
      if (kind == "sdp") {
        expect_null(call("receive_offer", {{"sdp", payload["sdp"]["sdp"]}}), "receive_offer");
      } else if (kind == "ice") {
        const Json& c = payload["candidate"];
        Json args = Json::object();
        args["candidate"] = c["candidate"];
        args["sdpMid"] = c.value("sdpMid", Json());
        args["sdpMlineIndex"] = c.value("sdpMLineIndex", Json());
        args["usernameFragment"] = c.value("usernameFragment", Json());
        expect_null(call("receive_ice_candidate", args), "receive_ice_candidate " + c.dump());
      } else if (kind == "bye") {
        bye_from_viewer = true;
      }
    }
  }

  void viewer_candidates_to_backend() {
    for (auto& c : eval("viewer.takeCandidates()")) {
      Json payload = Json::object();
      payload["candidate"] = c;
      payload["kind"] = "ice";
      ws->send_text(relay_frame(std::move(payload)).dump());
    }
  }

  // The viewer's signalling: what the program relays goes into the browser.
  void viewer_forward() {
    auto texts = ws->texts();
    for (; viewer_frames_seen < texts.size(); ++viewer_frames_seen) {
      auto frame = Json::parse(texts[viewer_frames_seen]);
      if (frame.value("type", "") != "relay") continue;
      const Json& payload = frame["payload"];
      std::string kind = payload.value("kind", "");
      if (kind == "sdp") {
        ++answers;
        EXPECT_EQ(payload["sdp"]["type"], "answer");
        eval("viewer.answer(" + payload["sdp"]["sdp"].dump() + ")");
        for (auto& held : early_candidates) eval("viewer.addCandidate(" + held.dump() + ")");
        early_candidates.clear();
      } else if (kind == "ice") {
        // The sharer's candidates may overtake its answer; a viewer holds them until then.
        if (answers == 0) {
          early_candidates.push_back(payload["candidate"]);
        } else {
          eval("viewer.addCandidate(" + payload["candidate"].dump() + ")");
        }
      } else if (kind == "bye") {
        ++byes_from_sharer;
      }
    }
    viewer_candidates_to_backend();
  }

  bool pump(const std::function<bool()>& pred, std::chrono::milliseconds limit = 30s) {
    return test::poll_until(
        [&] {
          page_forward();
          viewer_forward();
          return pred();
        },
        limit);
  }

  std::vector<std::string> event_texts(std::string_view name) const {
    std::vector<std::string> out;
    for (auto& e : app->events_named(name))
      out.push_back(e.payload.is_string() ? e.payload.get<std::string>() : e.payload.dump());
    return out;
  }

  std::uint64_t frames_decoded() {
    auto s = eval("viewer.stats()");
    return s["inbound"].is_object() ? s["inbound"].value("framesDecoded", 0ull) : 0;
  }

  // "[streaming_loop] keyframe emitted at frame N" lines, as N.
  std::vector<std::uint64_t> keyframes() const {
    std::vector<std::uint64_t> out;
    const std::string prefix = "[streaming_loop] keyframe emitted at frame ";
    for (auto& line : log_->lines()) {
      if (line.starts_with(prefix)) out.push_back(std::stoull(line.substr(prefix.size())));
    }
    return out;
  }

  bool pointer_at(int x, int y) {
    return test::poll_until([&] { return test::pointer_position(xvfb.display()) == std::pair{x, y}; }, 5s);
  }

  struct StateView {
    bool signaling, outbound, peer, input, files, switcher;
    std::uint64_t bytes_sent;
    bool relayed;
  };
  StateView states() {
    const ManagedStates& s = ctx.states;
    StateView v{};
    {
      std::lock_guard lock(s.signaling->mutex);
      v.signaling = s.signaling->sender.has_value();
    }
    v.outbound = static_cast<bool>(*s.outbound->lock_blocking());
    v.peer = static_cast<bool>(*s.webrtc->lock_blocking());
    v.input = static_cast<bool>(*s.input->lock_blocking());
    v.files = static_cast<bool>(*s.files->lock_blocking());
    {
      std::lock_guard lock(s.switcher->mutex);
      v.switcher = s.switcher->sender.has_value();
    }
    v.bytes_sent = s.bytes->bytes_sent.load();
    v.relayed = s.bytes->relayed.load();
    return v;
  }

  static test::DebugLogCapture* log_;
  test::Xvfb xvfb{{.width = 1600, .height = 900, .depth = 24, .extra_args = {"-br"}}};
  test::TestBackend backend;
  test::BackendEnvironment environment{backend};
  std::shared_ptr<test::FakeApp> app = std::make_shared<test::FakeApp>();
  CommandContext ctx{app, make_managed_states()};
  std::unique_ptr<test::Chromium> browser;
  std::string page;
  std::shared_ptr<test::WsPeer> ws;

  bool streaming = false;
  bool bye_from_viewer = false;
  std::size_t page_relays_seen = 0;
  std::size_t page_peer_joins = 0;
  std::size_t viewer_frames_seen = 0;
  int answers = 0;
  std::vector<Json> early_candidates;
  int byes_from_sharer = 0;
};

test::DebugLogCapture* AdhocSession::log_ = nullptr;

TEST_F(AdhocSession, ViewerWatchesControlsSwitchesAndLeaves) {
  ASSERT_TRUE(open_session(0));
  ASSERT_NO_FATAL_FAILURE(viewer_offers("{insertable: true}"));
  start_streaming(0);

  ASSERT_TRUE(pump([&] { return eval("viewer.pc.iceConnectionState") == "connected"; }))
      << "viewer ICE states: " << eval("viewer.iceStates").dump();
  ASSERT_TRUE(pump([&] { return app->wait_for("connection-type", 1, 0ms); }, 15s))
      << "no connection-type event; ice-state events: " << Json(event_texts("ice-state")).dump();
  EXPECT_EQ(event_texts("connection-type"), std::vector<std::string>{"p2p"});
  auto ice_states = event_texts("ice-state");
  EXPECT_TRUE(std::ranges::count(ice_states, "connected") + std::ranges::count(ice_states, "completed") > 0)
      << Json(ice_states).dump();
  EXPECT_EQ(answers, 1);

  // The viewer decodes our VP8 video of monitor 0, cut to even, under our stream id.
  ASSERT_TRUE(pump([&] { return frames_decoded() >= 60; }, 30s)) << eval("viewer.stats()").dump();
  auto stats = eval("viewer.stats()");
  EXPECT_EQ(stats["codec"].value("mimeType", ""), "video/VP8");
  EXPECT_EQ(stats["inbound"].value("frameWidth", 0), kMonitorA.width & ~1);
  EXPECT_EQ(stats["inbound"].value("frameHeight", 0), kMonitorA.height & ~1);
  EXPECT_EQ(eval("viewer.streamIds"), Json::array({"tuvra"}));
  Json box = eval(fmt::format("viewer.pixel({}, {})", kBox.x + kBox.width / 2, kBox.y + kBox.height / 2));
  EXPECT_TRUE(near_colour(box, kBoxColour)) << "the painted box shows as " << colour_text(box);
  Json outside = eval("viewer.pixel(40, 40)");
  EXPECT_TRUE(near_colour(outside, kBackground)) << "the background shows as " << colour_text(outside);

  // Dropped frames make the viewer ask for a keyframe; the loop makes one
  // long before the encoder's own interval of 300 frames would.
  auto before = keyframes();
  ASSERT_FALSE(before.empty()) << "no keyframe at the start of the stream";
  int pli_before = stats["inbound"].value("pliCount", 0);
  eval("viewer.dropNext = 5");
  ASSERT_TRUE(pump([&] { return keyframes().size() > before.size(); }, 10s))
      << "no keyframe after the viewer lost frames; viewer stats " << eval("viewer.stats()").dump();
  auto after = keyframes();
  EXPECT_LT(after.back() - before.back(), 300u) << "the keyframe was the encoder's own";
  EXPECT_GT(eval("viewer.stats()")["inbound"].value("pliCount", 0), pli_before);

  // Input on "input" reaches the input queue and moves the pointer within monitor 0.
  eval("viewer.waitOpen('input')");
  eval(R"(viewer.send('input', '{"kind":"mouse-move","x":0.5,"y":0.5}'))");
  EXPECT_TRUE(pointer_at(kMonitorA.x + kMonitorA.width / 2, kMonitorA.y + kMonitorA.height / 2))
      << "pointer at " << test::pointer_position(xvfb.display()).first << ","
      << test::pointer_position(xvfb.display()).second;

  // Monitor switch: the same connection now carries monitor 1.
  expect_null(call("switch_monitor", {{"monitorId", 1}}), "switch_monitor");
  ASSERT_TRUE(pump(
      [&] {
        return eval("viewer.videoSize()") == Json::array({kMonitorB.width, kMonitorB.height});
      },
      15s))
      << "decoded size after the switch: " << eval("viewer.videoSize()").dump();
  Json right = eval(fmt::format("viewer.pixel({}, {})", kMonitorB.width / 2, kMonitorB.height / 2));
  EXPECT_TRUE(near_colour(right, kMonitorBColour)) << "monitor 1 shows as " << colour_text(right);
  EXPECT_EQ(answers, 1) << "the switch renegotiated";
  EXPECT_EQ(eval("viewer.pc.iceConnectionState"), "connected");
  EXPECT_EQ(event_texts("connection-type").size(), 1u);
  eval(R"(viewer.send('input', '{"kind":"mouse-move","x":0.25,"y":0.5}'))");
  EXPECT_TRUE(pointer_at(kMonitorB.x + kMonitorB.width / 4, kMonitorB.y + kMonitorB.height / 2))
      << "input after the switch is not placed on monitor 1";

  // The viewer says goodbye; the page ends the stream and keeps signalling.
  Json bye = Json::object();
  bye["kind"] = "bye";
  ws->send_text(relay_frame(bye).dump());
  ASSERT_TRUE(pump([&] { return bye_from_viewer; }, 5s));
  eval("viewer.stop()");
  expect_null(call("disconnect_streaming", {{"keepSignaling", true}}), "disconnect_streaming keepSignaling");
  ASSERT_TRUE(app->wait_for("streaming-stopped"));
  EXPECT_EQ(app->events_named("streaming-stopped").back().payload, Json({{"keepSignaling", true}}));
  auto kept = states();
  EXPECT_TRUE(kept.signaling && kept.outbound) << "signalling must stay";
  EXPECT_FALSE(kept.peer || kept.input || kept.files || kept.switcher) << "the stream must be gone";
  viewer_forward();
  EXPECT_EQ(byes_from_sharer, 0) << "keepSignaling without sendBye sends no bye";
  EXPECT_FALSE(ws->ended());
  ws->send_text(R"({"type":"peer-joined","viewerInfo":{"ipPrefix":"10.77.0","country":"DE"}})");
  EXPECT_TRUE(app->wait_for("peer-joined", 2)) << "signalling no longer carries frames";
  EXPECT_TRUE(app->events_named("streaming-failed").empty());

  // The full end: a bye, signalling closed, every state empty; a new session may start.
  expect_null(call("disconnect_streaming"), "disconnect_streaming");
  EXPECT_TRUE(ws->wait_for_kind(test::RecordedFrame::Kind::Close));
  viewer_forward();
  EXPECT_EQ(byes_from_sharer, 1);
  auto ended = states();
  EXPECT_FALSE(ended.signaling || ended.outbound || ended.peer || ended.input || ended.files ||
               ended.switcher);
  EXPECT_EQ(ended.bytes_sent, 0u);
  EXPECT_FALSE(ended.relayed);
  expect_null(call("start_signaling"), "start_signaling after the session");
  auto next = backend.wait_for_connection(1);
  ASSERT_TRUE(next) << "no new signalling connection";
  EXPECT_TRUE(next->wait_for_text(R"({"type":"register","role":"sharer"})"));
}

TEST_F(AdhocSession, ViewerForcedToRelayIsReportedAsRelay) {
  auto turn = test::TurnServer::start({.address = kSharerAddress});
  ASSERT_TRUE(turn) << turn.error();
  const auto& o = (*turn)->options();
  Json credentials = Json::object();
  credentials["urls"] = Json::array({(*turn)->url()});
  credentials["username"] = o.user;
  credentials["credential"] = o.password;
  credentials["ttl"] = 600;
  backend.route("POST", "/turn-credentials", {200, credentials.dump()});

  ASSERT_TRUE(open_session(0));
  Json ice_server = Json::object();
  ice_server["urls"] = (*turn)->url();
  ice_server["username"] = o.user;
  ice_server["credential"] = o.password;
  ASSERT_NO_FATAL_FAILURE(viewer_offers("{relayOnly: true, iceServers: [" + ice_server.dump() + "]}"));
  start_streaming(0);
  ASSERT_EQ(backend.requests().size(), 1u) << "no TURN credentials were asked for";
  EXPECT_EQ(backend.requests()[0].body, std::string(R"({"code":")") + kCode + R"("})");

  ASSERT_TRUE(pump([&] { return app->wait_for("connection-type", 1, 0ms); }, 30s))
      << "viewer ICE states: " << eval("viewer.iceStates").dump() << "; TURN log:\n"
      << (*turn)->log();
  EXPECT_EQ(event_texts("connection-type"), std::vector<std::string>{"relay"});
  EXPECT_TRUE(ctx.states.bytes->relayed.load());
  ASSERT_TRUE(pump([&] { return frames_decoded() >= 10; }, 20s)) << eval("viewer.stats()").dump();
  EXPECT_EQ(eval("viewer.stats()")["local"].value("candidateType", ""), "relay");
}

}  // namespace
}  // namespace tuvra
