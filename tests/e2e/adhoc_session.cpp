// ctest-timeout: 300
// Whole ad-hoc sessions with a real browser as the viewer. Everything runs in
// a network namespace of this test (a veth pair, no way out): the program's
// commands go through the dispatcher as the page sends them, signalling
// through the loopback test backend, and headless Chromium runs the viewer
// page (support/adhoc_driver plays the page and the viewer's signalling). The
// screen is a private Xvfb with two RandR monitors.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "media/stream_counters.hpp"
#include "session/outbound.hpp"
#include "support/adhoc_driver.hpp"
#include "support/debug_log_capture.hpp"
#include "support/file_environment.hpp"
#include "support/turn_server.hpp"
#include "support/veth_environment.hpp"
#include "support/x11_paint.hpp"
#include "support/x11_probe.hpp"
#include "support/xvfb.hpp"

namespace tuvra {
namespace {

using namespace std::chrono_literals;
using json::Json;

constexpr const char* kSharerAddress = "10.77.0.1";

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

const auto* const kNamespace = TUVRA_FILE_ENVIRONMENT(
    new test::VethNetnsEnvironment(std::string(kSharerAddress) + "/24", "10.77.0.2/24"));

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
    auto created = test::AdhocDriver::create();
    ASSERT_TRUE(created) << created.error();
    driver = std::move(*created);
  }

  void TearDown() override {
    if (driver) driver->finish();
  }

  Json eval(const std::string& js) { return driver->eval_or_fail(js); }
  void expect_null(const CommandResult& result, std::string_view what) {
    EXPECT_TRUE(result.has_value()) << what << " failed: " << result.error();
    if (result) {
      EXPECT_EQ(*result, Json(nullptr)) << what;
    }
  }
  std::string errors() const { return Json(driver->errors()).dump(); }

  std::vector<std::string> event_texts(std::string_view name) const {
    std::vector<std::string> out;
    for (auto& e : driver->app().events_named(name))
      out.push_back(e.payload.is_string() ? e.payload.get<std::string>() : e.payload.dump());
    return out;
  }
  bool has_event(std::string_view name) const { return driver->app().wait_for(name, 1, 0ms); }

  void viewer_forced_to_relay(bool candidates_late);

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
    return test::eventually([&] { return test::pointer_position(xvfb.display()) == std::pair{x, y}; });
  }

  struct StateView {
    bool signaling, outbound, peer, input, files, switcher;
    std::uint64_t bytes_sent;
    bool relayed;
  };
  StateView states() {
    const ManagedStates& s = driver->ctx().states;
    StateView v{};
    {
      std::lock_guard lock(s.signaling->mutex);
      v.signaling = s.signaling->sender.has_value();
    }
    v.outbound = static_cast<bool>(*s.outbound->lock_blocking());
    if (auto session = s.owner->current()) {
      v.peer = static_cast<bool>(session->peer);
      v.input = static_cast<bool>(*session->input->lock_blocking());
      v.files = static_cast<bool>(*session->files->lock_blocking());
      std::lock_guard lock(session->switcher.mutex);
      v.switcher = session->switcher.sender.has_value();
    }
    v.bytes_sent = s.bytes->bytes_sent.load();
    v.relayed = s.bytes->relayed.load();
    return v;
  }

  static test::DebugLogCapture* log_;
  test::Xvfb xvfb{{.width = 1600, .height = 900, .depth = 24, .extra_args = {"-br"}}};
  std::unique_ptr<test::AdhocDriver> driver;
};

test::DebugLogCapture* AdhocSession::log_ = nullptr;

TEST_F(AdhocSession, ViewerWatchesControlsSwitchesAndLeaves) {
  auto& d = *driver;
  auto opened = d.open_session();
  ASSERT_TRUE(opened) << opened.error();
  auto offered = d.viewer_offers("{insertable: true}");
  ASSERT_TRUE(offered) << offered.error();
  auto started = d.start_streaming(0);
  ASSERT_TRUE(started) << started.error();

  ASSERT_TRUE(d.pump([&] { return eval("viewer.pc.iceConnectionState") == "connected"; }))
      << "viewer ICE states: " << eval("viewer.iceStates").dump() << "; errors: " << errors();
  ASSERT_TRUE(d.pump([&] { return has_event("connection-type"); }, 15s))
      << "no connection-type event; ice-state events: " << Json(event_texts("ice-state")).dump();
  EXPECT_EQ(event_texts("connection-type"), std::vector<std::string>{"p2p"});
  auto ice_states = event_texts("ice-state");
  EXPECT_TRUE(std::ranges::count(ice_states, "connected") + std::ranges::count(ice_states, "completed") > 0)
      << Json(ice_states).dump();
  EXPECT_EQ(d.answers(), 1);

  // The viewer decodes our VP8 video of monitor 0, cut to even, under our stream id.
  ASSERT_TRUE(d.pump([&] { return frames_decoded() >= 60; }, 30s)) << eval("viewer.stats()").dump();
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
  ASSERT_TRUE(d.pump([&] { return keyframes().size() > before.size(); }, 10s))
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
  expect_null(d.call("switch_monitor", {{"monitorId", 1}}), "switch_monitor");
  ASSERT_TRUE(d.pump(
      [&] {
        return eval("viewer.videoSize()") == Json::array({kMonitorB.width, kMonitorB.height});
      },
      15s))
      << "decoded size after the switch: " << eval("viewer.videoSize()").dump();
  Json right = eval(fmt::format("viewer.pixel({}, {})", kMonitorB.width / 2, kMonitorB.height / 2));
  EXPECT_TRUE(near_colour(right, kMonitorBColour)) << "monitor 1 shows as " << colour_text(right);
  EXPECT_EQ(d.answers(), 1) << "the switch renegotiated";
  EXPECT_EQ(eval("viewer.pc.iceConnectionState"), "connected");
  EXPECT_EQ(event_texts("connection-type").size(), 1u);
  eval(R"(viewer.send('input', '{"kind":"mouse-move","x":0.25,"y":0.5}'))");
  EXPECT_TRUE(pointer_at(kMonitorB.x + kMonitorB.width / 4, kMonitorB.y + kMonitorB.height / 2))
      << "input after the switch is not placed on monitor 1";

  // The viewer says goodbye; the page ends the stream and keeps signalling.
  d.viewer_says_bye();
  ASSERT_TRUE(d.pump([&] { return d.bye_from_viewer(); }, 5s)) << errors();
  eval("viewer.stop()");
  auto kept_signaling = d.disconnect({{"keepSignaling", true}});
  EXPECT_TRUE(kept_signaling) << kept_signaling.error();
  ASSERT_TRUE(d.app().wait_for("streaming-stopped"));
  EXPECT_EQ(d.app().events_named("streaming-stopped").back().payload, Json({{"keepSignaling", true}}));
  auto kept = states();
  EXPECT_TRUE(kept.signaling && kept.outbound) << "signalling must stay";
  EXPECT_FALSE(kept.peer || kept.input || kept.files || kept.switcher) << "the stream must be gone";
  d.forward();
  EXPECT_EQ(d.byes_from_sharer(), 0) << "keepSignaling without sendBye sends no bye";
  EXPECT_FALSE(d.signalling().ended());
  d.signalling().send_text(R"({"type":"peer-joined","viewerInfo":{"ipPrefix":"10.77.0","country":"DE"}})");
  EXPECT_TRUE(d.app().wait_for("peer-joined", 2)) << "signalling no longer carries frames";
  EXPECT_FALSE(has_event("streaming-failed"));

  // The full end: a bye, signalling closed, every state empty; a new session may start.
  auto full = d.disconnect();
  EXPECT_TRUE(full) << full.error();
  EXPECT_TRUE(d.signalling().wait_for_kind(test::RecordedFrame::Kind::Close));
  d.forward();
  EXPECT_EQ(d.byes_from_sharer(), 1);
  auto ended = states();
  EXPECT_FALSE(ended.signaling || ended.outbound || ended.peer || ended.input || ended.files ||
               ended.switcher);
  EXPECT_EQ(ended.bytes_sent, 0u);
  EXPECT_FALSE(ended.relayed);
  expect_null(d.call("start_signaling"), "start_signaling after the session");
  auto next = d.backend().wait_for_connection(1);
  ASSERT_TRUE(next) << "no new signalling connection";
  EXPECT_TRUE(next->wait_for_text(R"({"type":"register","role":"sharer"})"));
  EXPECT_TRUE(d.errors().empty()) << errors();
  // The viewer's stop ends the data channels' association under the pipeline:
  // that is how a session ends, not a fault to warn of.
  for (const auto& line : log_->lines()) {
    EXPECT_FALSE(line.starts_with("[WARN]") && line.find("sctpenc") != std::string::npos) << line;
  }
}

// A viewer that may only use a TURN relay, with its candidates sent at once or
// held back until the connection stands. The viewer's checks may reach the
// program before its relay candidate does; the program then knows that
// address only as peer-reflexive and reports "p2p" first, which it corrects
// when the candidate comes. Held back, and
// with the program given no TURN server (the pair's relay end is the
// viewer's), that order is certain.
void AdhocSession::viewer_forced_to_relay(bool candidates_late) {
  auto& d = *driver;
  auto turn = test::TurnServer::start({.address = kSharerAddress});
  ASSERT_TRUE(turn) << turn.error();
  const auto& o = (*turn)->options();
  Json credentials = Json::object();
  credentials["urls"] = Json::array({(*turn)->url()});
  credentials["username"] = o.user;
  credentials["credential"] = o.password;
  credentials["ttl"] = 600;
  if (candidates_late) {
    d.backend().route("POST", "/turn-credentials", {503, "{}"});
  } else {
    d.backend().route("POST", "/turn-credentials", {200, credentials.dump()});
  }

  auto opened = d.open_session();
  ASSERT_TRUE(opened) << opened.error();
  Json ice_server = Json::object();
  ice_server["urls"] = (*turn)->url();
  ice_server["username"] = o.user;
  ice_server["credential"] = o.password;
  auto offered = d.viewer_offers(fmt::format("{{relayOnly: true, holdCandidates: {}, iceServers: [{}]}}",
                                             candidates_late, ice_server.dump()));
  ASSERT_TRUE(offered) << offered.error();
  auto started = d.start_streaming(0);
  ASSERT_TRUE(started) << started.error();
  ASSERT_EQ(d.backend().requests().size(), 1u) << "no TURN credentials were asked for";
  EXPECT_EQ(d.backend().requests()[0].body, fmt::format(R"({{"code":"{}"}})", test::AdhocDriver::kCode));

  ASSERT_TRUE(d.pump([&] { return has_event("connection-type"); }, 30s))
      << "viewer ICE states: " << eval("viewer.iceStates").dump() << "; errors: " << errors()
      << "; TURN log:\n"
      << (*turn)->log();
  if (candidates_late) {
    ASSERT_EQ(eval("viewer.releaseCandidates()"), Json(true));
  }
  auto last_type = [&] {
    auto types = event_texts("connection-type");
    return types.empty() ? std::string() : types.back();
  };
  EXPECT_TRUE(d.pump([&] { return last_type() == "relay"; }, 20s))
      << "connection types reported: " << Json(event_texts("connection-type")).dump();
  EXPECT_TRUE(d.ctx().states.bytes->relayed.load());
  ASSERT_TRUE(d.pump([&] { return frames_decoded() >= 10; }, 20s)) << eval("viewer.stats()").dump();
  EXPECT_EQ(eval("viewer.stats()")["local"].value("candidateType", ""), "relay");
  EXPECT_EQ(last_type(), "relay");
}

TEST_F(AdhocSession, ViewerForcedToRelayIsReportedAsRelay) { viewer_forced_to_relay(false); }

TEST_F(AdhocSession, ViewerForcedToRelayWithItsCandidatesLateIsReportedAsRelay) {
  viewer_forced_to_relay(true);
}

}  // namespace
}  // namespace tuvra
