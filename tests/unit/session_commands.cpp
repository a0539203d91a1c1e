// start_signaling's refusals, confirm_peer and disconnect_streaming against
// the managed states, without a network: queues stand in for the connections.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <new>

#include "files/transfers.hpp"
#include "input/controller.hpp"
#include "media/stream_counters.hpp"
#include "media/streaming_loop.hpp"
#include "session/outbound.hpp"
#include "session/signaling.hpp"
#include "session/teardown.hpp"
#include "support/command_call.hpp"
#include "support/debug_log_capture.hpp"
#include "support/fake_app.hpp"
#include "support/planted_session.hpp"
#include "support/recording_engine.hpp"
#include "unattended/heartbeat.hpp"
#include "unattended/state.hpp"

namespace {

using namespace std::chrono_literals;
using tuvra::HeartbeatOutbound;
using tuvra::OutboundSink;
using tuvra::Outgoing;
using tuvra::json::Json;

// A controller over a RecordingEngine, for the test that plants one in a session's input slot.
std::shared_ptr<tuvra::InputController> recording_controller() {
  return tuvra::InputController::with_engine(std::make_unique<tuvra::test::RecordingEngine>(
                                                 std::make_shared<tuvra::test::RecordingEngine::Shared>()),
                                             {0, 0, 100, 100}, false);
}

// value() throws when serialization fails, so a frame that cannot be written ends the check with
// an exception.
std::string text_of(const Outgoing& frame) { return tuvra::serialize_outgoing(frame).value(); }
std::string text_of(const HeartbeatOutbound& item) {
  // std::get throws unless the item holds a Frame.
  return tuvra::serialize_outgoing_backend_frame(std::get<HeartbeatOutbound::Frame>(item.item).frame).value();
}

class SessionCommandsTest : public ::testing::Test {
 protected:
  // Set for every test, overwriting any value from the environment; TearDown removes them so that
  // other suites do not see them.
  void SetUp() override {
    // A start that passes fails in its task at the URL, before any traffic.
    setenv("TUVRA_BACKEND_WS", "ws://", 1);
    setenv("TUVRA_ALLOW_INSECURE", "1", 1);
  }
  void TearDown() override {
    unsetenv("TUVRA_BACKEND_WS");
    unsetenv("TUVRA_ALLOW_INSECURE");
  }
  // Runs a named command through the shared context; the arguments default to an empty object.
  tuvra::CommandResult call(std::string_view name, const Json& args = Json::object()) {
    return tuvra::test::call_command(ctx, name, args);
  }
  // The sender, kept under the signaling mutex, is what start_signaling and confirm_peer treat as
  // signalling being held.
  void hold_signaling(rt::Sender<Outgoing> sender) {
    std::lock_guard lock(s.signaling->mutex);
    s.signaling->sender = std::move(sender);
  }
  bool signaling_held() {
    std::lock_guard lock(s.signaling->mutex);
    return s.signaling->sender.has_value();
  }
  // A copy of the installed sink, or nullopt when none is installed.
  std::optional<OutboundSink> sink() { return rt::block_on(tuvra::copy_outbound_sink(*s.outbound)); }

  // A teardown that has taken the session waits at one of its parts (a task
  // of the session holds that part's lock): a start of signalling meanwhile
  // is refused, and one after the teardown goes ahead.
  template <class Part>
  void start_signaling_while_the_teardown_waits_for(const std::shared_ptr<Part> tuvra::StreamSession::*part) {
    // An unattended sink is installed first, so the later start can be seen to replace it with an
    // ad-hoc one.
    rt::block_on(
        tuvra::install_outbound_sink(*s.outbound, OutboundSink(OutboundSink::Unattended{heartbeat.first})));
    auto session = tuvra::test::plant_session(ctx.states, nullptr);
    // The member pointer picks which part of the planted session (input or files) gets locked.
    Part& held_part = *((*session).*part);
    std::future<void> stopped;
    // Declared after the teardown's future: the part is let go however the case ends.
    std::optional<decltype(held_part.lock_blocking())> held(held_part.lock_blocking());
    tuvra::TeardownTimings timings;
    // With the lock limit as long as the test's patience, the teardown keeps waiting at the held
    // part for as long as the test does.
    timings.lock_limit = tuvra::test::kPatience;
    stopped = std::async(std::launch::async, [&] {
      rt::block_on(tuvra::disconnect_streaming(ctx, std::nullopt, std::nullopt, timings));
    });
    // One waiter on the held part means the teardown is blocked there, and the empty owner shows
    // it has already taken the session.
    ASSERT_TRUE(tuvra::test::eventually([&] { return held_part.waiting() == 1; }));
    ASSERT_FALSE(s.owner->current());

    auto refused = call("start_signaling");
    ASSERT_FALSE(refused) << "a start went ahead while the teardown still ended its session";
    EXPECT_EQ(refused.error(), "webrtc peer still alive — call disconnect_streaming first");
    EXPECT_FALSE(signaling_held());

    held.reset();
    // get waits for the teardown and rethrows anything it threw.
    stopped.get();
    ASSERT_EQ(call("start_signaling").value(), Json(nullptr));
    EXPECT_TRUE(signaling_held());
    auto installed = sink();
    EXPECT_TRUE(installed && installed->adhoc());
    // Drops the sender that start_signaling installed, so nothing is left held when the case ends.
    std::lock_guard lock(s.signaling->mutex);
    s.signaling->sender.reset();
  }

  std::shared_ptr<tuvra::test::FakeApp> app = std::make_shared<tuvra::test::FakeApp>();
  tuvra::CommandContext ctx{app, tuvra::make_managed_states()};
  // Bound to ctx.states, so it must be declared after ctx: members are initialised in declaration
  // order.
  const tuvra::ManagedStates& s = ctx.states;
  // 16 slots; the stalled-queue test fills every one.
  std::pair<rt::Sender<Outgoing>, rt::Receiver<Outgoing>> signaling = rt::channel<Outgoing>(16);
  std::pair<rt::Sender<HeartbeatOutbound>, rt::Receiver<HeartbeatOutbound>> heartbeat =
      rt::channel<HeartbeatOutbound>(16);
};

TEST_F(SessionCommandsTest, StartSignalingRefusesByPriority) {
  // A held sender is checked first: with both a sender and a planted session, the refusal names
  // signalling.
  hold_signaling(signaling.first);
  tuvra::test::plant_session(ctx.states, nullptr);
  EXPECT_EQ(call("start_signaling").error(), "signaling already running — call disconnect_streaming first");
  {
    std::lock_guard lock(s.signaling->mutex);
    s.signaling->sender.reset();
  }
  // A published session, with its peer, controller and file table.
  EXPECT_EQ(call("start_signaling").error(), "webrtc peer still alive — call disconnect_streaming first");
  // Takes the session from the owner and marks it ended, which removes the cause of the peer
  // refusal.
  s.owner->ended(s.owner->take_current()->id);
  EXPECT_FALSE(signaling_held());
  // Neither refusal installed a sink.
  EXPECT_FALSE(sink().has_value());

  // A start that passes installs the ad-hoc sink and the sender, replacing an unattended sink.
  rt::block_on(
      tuvra::install_outbound_sink(*s.outbound, OutboundSink(OutboundSink::Unattended{heartbeat.first})));
  ASSERT_EQ(call("start_signaling").value(), Json(nullptr));
  EXPECT_TRUE(signaling_held());
  auto installed = sink();
  ASSERT_TRUE(installed && installed->adhoc());
}

TEST_F(SessionCommandsTest, StartSignalingIsRefusedUntilATeardownHasEndedItsSession) {
  {
    SCOPED_TRACE("held at the controller's drop");
    start_signaling_while_the_teardown_waits_for(&tuvra::StreamSession::input);
  }
  SCOPED_TRACE("held at the file table's drop");
  start_signaling_while_the_teardown_waits_for(&tuvra::StreamSession::files);
}

// A teardown that throws after taking the session (here at the note of the
// stream's end, as an allocation that fails would) still lets the session go:
// the next start of signalling goes ahead.
TEST_F(SessionCommandsTest, ATeardownThatThrowsStillLetsItsSessionGo) {
  auto failing = std::make_shared<std::atomic<bool>>(false);
  tuvra::UnattendedTimings timings;
  // The clock throws std::bad_alloc only while failing is set.
  timings.clock = [failing] {
    if (failing->load()) throw std::bad_alloc();
    return std::chrono::steady_clock::now();
  };
  // The unattended state is rebuilt with this clock, replacing the one that make_managed_states
  // gave.
  ctx.states.unattended = std::make_shared<tuvra::UnattendedState>(tuvra::new_unattended_state(timings));
  tuvra::test::plant_session(ctx.states, nullptr);
  // Armed only after planting, so the throw that EXPECT_THROW sees comes from the teardown.
  failing->store(true);
  EXPECT_THROW(rt::block_on(tuvra::disconnect_streaming(ctx, std::nullopt, std::nullopt)), std::bad_alloc);
  failing->store(false);
  // The session has been let go in spite of the throw.
  ASSERT_FALSE(s.owner->current());
  auto started = call("start_signaling");
  ASSERT_TRUE(started) << started.error();
  EXPECT_TRUE(signaling_held());
  std::lock_guard lock(s.signaling->mutex);
  s.signaling->sender.reset();
}

TEST_F(SessionCommandsTest, ConfirmPeer) {
  // Without a held sender there is nothing to confirm to.
  EXPECT_EQ(call("confirm_peer", {{"accepted", true}}).error(), "signaling not started");

  hold_signaling(signaling.first);
  rt::block_on(
      tuvra::install_outbound_sink(*s.outbound, OutboundSink(OutboundSink::Unattended{heartbeat.first})));
  // Two acceptances each queue a confirm, in order, and keep signalling held.
  EXPECT_EQ(call("confirm_peer", {{"accepted", true}}).value(), Json(nullptr));
  EXPECT_EQ(call("confirm_peer", {{"accepted", true}}).value(), Json(nullptr));
  EXPECT_EQ(text_of(signaling.second.try_recv().value()), R"({"type":"confirm","accepted":true})");
  EXPECT_EQ(text_of(signaling.second.try_recv().value()), R"({"type":"confirm","accepted":true})");

  // A rejection gives up signalling but leaves an unattended sink.
  EXPECT_EQ(call("confirm_peer", {{"accepted", false}}).value(), Json(nullptr));
  EXPECT_EQ(text_of(signaling.second.try_recv().value()), R"({"type":"confirm","accepted":false})");
  EXPECT_FALSE(signaling_held());
  ASSERT_TRUE(sink() && sink()->unattended());
}

TEST_F(SessionCommandsTest, RejectionIntoAClosedQueueChangesNothing) {
  hold_signaling(signaling.first);
  rt::block_on(tuvra::install_outbound_sink(*s.outbound, OutboundSink(OutboundSink::Adhoc{signaling.first})));
  { auto gone = std::move(signaling.second); }
  EXPECT_EQ(call("confirm_peer", {{"accepted", false}}).error(), "channel closed");
  // The failed rejection keeps both the sender and the ad-hoc sink.
  EXPECT_TRUE(signaling_held());
  ASSERT_TRUE(sink() && sink()->adhoc());
}

TEST_F(SessionCommandsTest, TeardownOverAnUnattendedSink) {
  tuvra::test::DebugLogCapture log;
  rt::block_on(
      tuvra::install_outbound_sink(*s.outbound, OutboundSink(OutboundSink::Unattended{heartbeat.first})));
  // These 5000 counted bytes, with relayed set, are what the first report carries.
  s.bytes->bytes_sent.store(5000);
  s.bytes->relayed.store(true);
  // The first pass, with default arguments, sends a goodbye and a report; the second, with
  // keepSignaling only, sends a report alone. The unattended sink survives both.
  for (Json args : {Json::object(), Json{{"keepSignaling", true}}}) {
    ASSERT_EQ(call("disconnect_streaming", args).value(), Json(nullptr));
    ASSERT_TRUE(sink() && sink()->unattended()) << args;
  }
  // The goodbye goes to the heartbeat queue because the installed sink is unattended.
  EXPECT_EQ(text_of(heartbeat.second.try_recv().value()), R"({"type":"relay","payload":{"kind":"bye"}})");
  EXPECT_EQ(text_of(heartbeat.second.try_recv().value()),
            R"({"type":"connection-ended","bytesRelayed":5000})");
  // keepSignaling alone sends no goodbye; the report goes all the same, now with nothing counted.
  EXPECT_EQ(text_of(heartbeat.second.try_recv().value()), R"({"type":"connection-ended","bytesRelayed":0})");
  EXPECT_EQ(heartbeat.second.size(), 0u);
  // The first teardown cleared both counters.
  EXPECT_EQ(s.bytes->bytes_sent.load(), 0u);
  EXPECT_FALSE(s.bytes->relayed.load());

  // Counted bytes of a direct connection are reported as 0 and cleared.
  s.bytes->bytes_sent.store(777);
  // relayed is now false, so the 777 counted bytes go unreported.
  ASSERT_EQ(call("disconnect_streaming", {{"sendBye", false}}).value(), Json(nullptr));
  EXPECT_EQ(text_of(heartbeat.second.try_recv().value()), R"({"type":"connection-ended","bytesRelayed":0})");
  EXPECT_EQ(s.bytes->bytes_sent.load(), 0u);

  { auto gone = std::move(heartbeat.second); }
  ASSERT_EQ(call("disconnect_streaming").value(), Json(nullptr));
  EXPECT_TRUE(
      log.has_line("[disconnect_streaming] telemetry end: unattended telemetry send: channel closed"));
  // Four teardowns ran in this test, and each announces streaming-stopped.
  ASSERT_TRUE(app->wait_for("streaming-stopped", 4));
}

TEST_F(SessionCommandsTest, TeardownFlagsForAdhocSignaling) {
  struct Case {
    Json args;
    bool bye;
    bool signaling_kept;
  };
  // A goodbye is sent by default, and not when keepSignaling is true or sendBye is false, though
  // an explicit sendBye true wins; null values act as if absent, so the last case matches the
  // first.
  const Case cases[] = {
      {Json::object(), true, false},
      {{{"keepSignaling", true}}, false, true},
      {{{"keepSignaling", true}, {"sendBye", true}}, true, true},
      {{{"sendBye", false}}, false, false},
      {{{"keepSignaling", nullptr}, {"sendBye", nullptr}}, true, false},
  };
  for (const auto& c : cases) {
    // A fresh channel per case keeps the cases from seeing each other's frames.
    auto [tx, rx] = rt::channel<Outgoing>(16);
    hold_signaling(tx);
    rt::block_on(tuvra::install_outbound_sink(*s.outbound, OutboundSink(OutboundSink::Adhoc{tx})));
    ASSERT_EQ(call("disconnect_streaming", c.args).value(), Json(nullptr));
    if (c.bye) {
      EXPECT_EQ(text_of(rx.try_recv().value()), R"({"type":"relay","payload":{"kind":"bye"}})") << c.args;
    }
    // Once the goodbye, if any, is taken, the queue must be empty.
    EXPECT_EQ(rx.size(), 0u) << c.args << ": telemetry never goes to the signalling queue";
    EXPECT_EQ(signaling_held(), c.signaling_kept) << c.args;
    // The ad-hoc sink is removed exactly when signalling is not kept.
    EXPECT_EQ(sink().has_value(), c.signaling_kept) << c.args;
    auto stopped = app->events_named("streaming-stopped");
    ASSERT_FALSE(stopped.empty());
    // The last streaming-stopped event carries the keepSignaling value that took effect.
    EXPECT_EQ(stopped.back().payload, Json({{"keepSignaling", c.signaling_kept}}));
    std::lock_guard lock(s.signaling->mutex);
    s.signaling->sender.reset();
  }
}

// A goodbye into a full queue whose reader has stalled cannot hold the teardown up.
TEST_F(SessionCommandsTest, GoodbyeIntoAStalledQueueIsBounded) {
  rt::block_on(tuvra::install_outbound_sink(*s.outbound, OutboundSink(OutboundSink::Adhoc{signaling.first})));
  // Sixteen confirms fill the 16-slot queue, and nothing reads it, so the goodbye has no room.
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(signaling.first.try_send(Outgoing{Outgoing::Confirm{true}}));
  auto session = tuvra::test::plant_session(ctx.states, nullptr);
  // The input controller and the file table are filled so the teardown has something to clear.
  session->input->lock_blocking()->controller = recording_controller();
  *session->files->lock_blocking() = std::make_shared<tuvra::IncomingTransfers>("/nonexistent");
  auto [switch_tx, switch_rx] = rt::channel<tuvra::SwitchMessage>(1);
  {
    std::lock_guard lock(session->switcher.mutex);
    // The switch sender is planted under its mutex, and the teardown must drop it.
    session->switcher.sender = std::move(switch_tx);
  }
  // Small timings are passed, and the call must return despite the full queue.
  rt::block_on(tuvra::disconnect_streaming(ctx, std::nullopt, std::nullopt, {1ms, 50ms}));
  EXPECT_FALSE(sink().has_value());
  EXPECT_FALSE(s.owner->current()) << "the session is still published";
  EXPECT_FALSE(*session->input->lock_blocking());
  EXPECT_FALSE(*session->files->lock_blocking());
  // Closed rather than empty: the teardown dropped the only sender.
  EXPECT_EQ(switch_rx.try_recv().error(), rt::TryRecvError::Closed) << "the switch channel closes";
  EXPECT_TRUE(app->wait_for("streaming-stopped"));
}

}  // namespace
