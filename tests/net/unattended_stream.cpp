// ctest-timeout: 300
// A stream inside an unattended session, the way the page runs it: the
// device answers the backend's password check, the technician joins over the
// backend connection, the page starts streaming on
// monitor 0 with an empty session code, the viewer's offer arrives as a relay,
// and everything the sharer sends back (TURN request, answer, candidates, bye,
// the connection report) travels over the same backend connection. A real
// peer with stand-ins for capture, encoder and input, inside a network
// namespace of this test that has only "lo". And a join the device never
// said "ok" to gets no stream at all.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "input/controller.hpp"
#include "session/stream_start.hpp"
#include "session/teardown.hpp"
#include "session/viewer_negotiation.hpp"
#include "support/browser_offer.hpp"
#include "support/command_call.hpp"
#include "support/debug_log_capture.hpp"
#include "support/fake_app.hpp"
#include "support/loopback_peer.hpp"
#include "support/netns_environment.hpp"
#include "support/paired_device.hpp"
#include "support/patience.hpp"
#include "support/recording_engine.hpp"
#include "support/test_backend.hpp"
#include "unattended/state.hpp"

namespace tuvra {
namespace {

using namespace std::chrono_literals;
using json::Json;

// The text frames the sharer sent on a backend connection, read as JSON.
std::vector<Json> sent_frames(const std::vector<test::RecordedFrame>& frames) {
  std::vector<Json> out;
  for (const auto& f : frames) {
    if (f.kind == test::RecordedFrame::Kind::Text) out.push_back(Json::parse(f.data));
  }
  return out;
}
bool is_relay_of(const Json& frame, std::string_view kind) {
  return frame.value("type", "") == "relay" && frame.contains("payload") && frame["payload"].is_object() &&
         frame["payload"].value("kind", "") == kind;
}

class UnattendedStream : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(test::shared_keyring().error(), "");
    test::pair_device(folder.path(), "dev-3", "tok-3");
    backend.on_text([](const std::string& text) -> std::vector<std::string> {
      if (text != R"({"type":"turn-credentials-request"})") return {};
      return {R"({"type":"turn-credentials","credentials":{"urls":["turn:127.0.0.1:3478"],)"
              R"("username":"u","credential":"c","ttl":600}})"};
    });
  }
  void TearDown() override {
    rt::block_on(disconnect_streaming(ctx, false, false));
    (void)test::call_command(ctx, "unattended_stop");
  }

  StreamingDeps deps() {
    StreamingDeps d;
    d.start_capture = [](std::uint32_t) -> rt::Task<std::expected<ScreenCapturer, std::string>> {
      auto [tx, rx] = rt::channel<CapturedFrame>(4);
      co_return ScreenCapturer{std::move(rx), {}, 64, 48};
    };
    d.new_encoder = [](std::uint32_t w, std::uint32_t h, std::uint32_t kbps) {
      return Vp8Encoder::create(w, h, kbps);
    };
    d.new_input_controller =
        [](std::int32_t, std::int32_t, std::uint32_t,
           std::uint32_t) -> std::expected<std::shared_ptr<InputController>, std::string> {
      return std::unexpected(std::string("no input in this test"));
    };
    d.peer_options = test::loopback_peer_options();
    return d;
  }
  // A start that gets through to the end, input included.
  StreamingDeps deps_with_input() {
    auto d = deps();
    d.new_input_controller =
        [](std::int32_t, std::int32_t, std::uint32_t,
           std::uint32_t) -> std::expected<std::shared_ptr<InputController>, std::string> {
      return InputController::with_engine(
          std::make_unique<test::RecordingEngine>(std::make_shared<test::RecordingEngine::Shared>()),
          ScreenRect{0, 0, 64, 48}, false);
    };
    return d;
  }
  std::vector<Json> ui() const {
    std::vector<Json> out;
    for (auto& e : app->events_named("unattended-event")) out.push_back(e.payload);
    return out;
  }

  test::DebugLogCapture log;
  test::TempDir folder{"tuvra-unattended-stream"};
  test::TestBackend backend;
  test::BackendEnvironment environment{backend};
  std::shared_ptr<test::FakeApp> app = std::make_shared<test::FakeApp>(folder.path());
  CommandContext ctx{app, make_managed_states()};
};

TEST_F(UnattendedStream, TheWholeSessionTravelsOverTheBackendConnection) {
  ASSERT_EQ(test::call_command(ctx, "unattended_start").value(), Json(nullptr));
  auto peer = backend.wait_for_connection();
  ASSERT_TRUE(peer);
  peer->send_text(R"({"type":"unattended-hello","deviceId":"dev-3"})");
  // The technician typed the device's password; this device says "ok".
  peer->send_text(R"({"type":"pw-check","attempt":"richtig-123","autoAccept":true,"attemptId":1})");
  ASSERT_TRUE(peer->wait_for_text(R"({"type":"pw-check-result","attemptId":1,"result":"ok"})"));
  const std::size_t before_stream = peer->count(test::RecordedFrame::Kind::Text);
  peer->send_text(R"({"type":"peer-joined"})");
  ASSERT_TRUE(app->wait_for("unattended-event", 2));
  EXPECT_EQ(ui()[1], Json({{"kind", "peer-joined"}}));

  // What the page does on "peer-joined". A start that fails late (here at the
  // input controller) leaves nothing in the way of the next one.
  auto refused = rt::block_on(start_streaming(ctx, 0, "", deps()));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "no input in this test");
  auto started = rt::block_on(start_streaming(ctx, 0, "", deps_with_input()));
  ASSERT_TRUE(started.has_value()) << started.error();
  EXPECT_EQ(*started, Json(nullptr));

  // The ICE servers were asked for over this connection, twice, never over HTTPS.
  EXPECT_EQ(peer->count(test::RecordedFrame::Kind::Text), before_stream + 2);
  EXPECT_EQ(peer->texts()[before_stream], R"({"type":"turn-credentials-request"})");
  EXPECT_TRUE(backend.requests().empty());
  EXPECT_TRUE(log.has_line("[start_streaming] fetching TURN via heartbeat WSS"));
  EXPECT_TRUE(log.has_line("[start_streaming] ice_servers count=1"));

  // The viewer's offer arrives as a relay; the page hands its text to receive_offer.
  Json offer = {{"kind", "sdp"}, {"sdp", {{"sdp", test::kBrowserOffer}, {"type", "offer"}}}};
  peer->send_text(Json({{"type", "relay"}, {"payload", offer}}).dump());
  ASSERT_TRUE(app->wait_for("unattended-event", 3));
  EXPECT_EQ(ui()[2], Json({{"kind", "relay"}, {"payload", offer}}));
  auto answered = rt::block_on(receive_offer(ctx, ui()[2]["payload"]["sdp"]["sdp"].get<std::string>()));
  ASSERT_TRUE(answered.has_value()) << answered.error();

  // The answer and the local candidates go back as relays on the same connection.
  ASSERT_TRUE(peer->wait_for(
      [](const auto& recorded) {
        bool answer = false, candidate = false;
        for (const auto& f : sent_frames(recorded)) {
          answer = answer || (is_relay_of(f, "sdp") && f["payload"]["sdp"].value("type", "") == "answer");
          candidate = candidate || is_relay_of(f, "ice");
        }
        return answer && candidate;
      },
      10s));

  // The end of the stream: a bye for the viewer, then the connection report,
  // on the backend connection; the unattended session itself goes on.
  rt::block_on(disconnect_streaming(ctx, std::nullopt, std::nullopt));
  ASSERT_TRUE(peer->wait_for_text(R"({"type":"connection-ended","bytesRelayed":0})"));
  auto frames = sent_frames(peer->frames());
  std::size_t bye = frames.size(), ended = frames.size();
  for (std::size_t i = 0; i < frames.size(); ++i) {
    if (is_relay_of(frames[i], "bye")) bye = std::min(bye, i);
    if (frames[i].value("type", "") == "connection-ended") ended = i;
  }
  EXPECT_LT(bye, ended) << "the bye leaves before the report";
  EXPECT_TRUE(app->wait_for("streaming-stopped"));
  EXPECT_EQ(test::call_command(ctx, "unattended_is_active").value(), Json(true));
  EXPECT_EQ(backend.connection_count(), 1u);
}

// Whoever writes frames on the backend connection cannot start a stream by
// saying "peer-joined": with no password check this device answered "ok",
// the join is not passed to the page, so the page starts nothing, the
// viewer's offer waits in the page's buffer, and no answer goes back.
TEST_F(UnattendedStream, AJoinWithoutThisDevicesOkGetsNoAnswer) {
  ASSERT_EQ(test::call_command(ctx, "unattended_start").value(), Json(nullptr));
  auto peer = backend.wait_for_connection();
  ASSERT_TRUE(peer);
  peer->send_text(R"({"type":"unattended-hello","deviceId":"dev-3"})");
  peer->send_text(R"({"type":"peer-joined"})");
  Json offer = {{"kind", "sdp"}, {"sdp", {{"sdp", test::kBrowserOffer}, {"type", "offer"}}}};
  peer->send_text(Json({{"type", "relay"}, {"payload", offer}}).dump());
  ASSERT_TRUE(test::eventually([&] {
    auto events = ui();
    return std::any_of(events.begin(), events.end(),
                       [](const Json& e) { return e.value("kind", "") == "relay"; });
  })) << "the offer reached the page";

  // What the page does with these events: a stream on "peer-joined", and the
  // buffered offer handed to the stream once it runs.
  bool streaming = false;
  for (const auto& event : ui()) {
    if (event.value("kind", "") == "peer-joined") {
      auto started = rt::block_on(start_streaming(ctx, 0, "", deps_with_input()));
      ASSERT_TRUE(started.has_value()) << started.error();
      streaming = true;
    }
    if (streaming && event.value("kind", "") == "relay") {
      auto answered = rt::block_on(receive_offer(ctx, event["payload"]["sdp"]["sdp"].get<std::string>()));
      ASSERT_TRUE(answered.has_value()) << answered.error();
    }
  }
  EXPECT_FALSE(streaming) << "the join was passed to the page";
  EXPECT_TRUE(
      log.has_line("[WARN] tuvra_sharer::unattended: [unattended] peer-joined refused: this device "
                   "has not answered \"ok\" to a password check on this connection"))
      << log.text();

  // The stop's close comes after everything the sharer queued before it.
  ASSERT_EQ(test::call_command(ctx, "unattended_stop").value(), Json(nullptr));
  ASSERT_TRUE(peer->wait_for_kind(test::RecordedFrame::Kind::Close));
  for (const auto& frame : sent_frames(peer->frames())) {
    EXPECT_FALSE(is_relay_of(frame, "sdp")) << frame.dump();
    EXPECT_NE(frame.value("type", ""), "turn-credentials-request") << "no stream was even started";
  }
}

}  // namespace
}  // namespace tuvra
