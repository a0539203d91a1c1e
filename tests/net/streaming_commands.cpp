// ctest-timeout: 300
// The stream commands with a real peer and stand-ins for capture, encoder and
// input, inside a network namespace of this test that has only "lo". The
// backend address points at a closed loopback port, so no TURN credentials
// come and the peer has no ICE servers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <optional>
#include <thread>

#include "input/controller.hpp"
#include "input/pause_hotkeys.hpp"
#include "media/stream_counters.hpp"
#include "session/file_commands.hpp"
#include "session/monitor_switch.hpp"
#include "session/outbound.hpp"
#include "session/stream_start.hpp"
#include "session/teardown.hpp"
#include "session/viewer_negotiation.hpp"
#include "support/browser_offer.hpp"
#include "support/closed_backend.hpp"
#include "support/debug_log_capture.hpp"
#include "support/door.hpp"
#include "support/fake_app.hpp"
#include "support/hung_stops.hpp"
#include "support/loopback_peer.hpp"
#include "support/netns_environment.hpp"
#include "support/patience.hpp"
#include "support/planted_session.hpp"
#include "support/recording_engine.hpp"
#include "support/stand_in_capture.hpp"
#include "support/temp_dir.hpp"

namespace tuvra {
namespace {

using namespace std::chrono_literals;

using test::eventually;

const char* const kOffer = test::kBrowserOffer;

using test::Captures;

struct Controllers {
  std::atomic<int> alive{0};
  std::vector<std::array<std::int64_t, 4>> made;
  std::mutex mutex;
  std::optional<std::string> fail;
  // Letting go of a controller waits at this door, as with a slow X server.
  std::shared_ptr<test::Door> drop_at;
  // A controller's release ran on a runtime thread, where nothing may block.
  std::atomic<bool> dropped_on_runtime{false};
};

class StreamingCommands : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { log_ = new test::DebugLogCapture(); }
  static void TearDownTestSuite() { delete log_; }
  void SetUp() override {
    log_->clear();
    own_app_holders_ = app.use_count();
  }
  void TearDown() override {
    rt::block_on(disconnect_streaming(ctx, false, false));
    // The loop notices the closed switch channel on its next pass, and its
    // writer logs its end after that; both hold the app through the failure
    // report. Wait until they are gone, so no capture of this test outlives
    // it and no line of this test lands in the next one's log.
    EXPECT_TRUE(eventually([&] { return captures->all_dropped(); })) << "a capture outlived its session";
    EXPECT_TRUE(eventually([&] { return app.use_count() == own_app_holders_; }))
        << "the session still holds the app after its teardown: " << app.use_count() << " holders, expected "
        << own_app_holders_;
    EXPECT_FALSE(controllers->dropped_on_runtime) << "a controller was released on a runtime thread";
    EXPECT_FALSE(encoders->made_on_runtime) << "an encoder was made on a runtime thread";
  }

  StreamingDeps deps() {
    StreamingDeps d;
    d.start_capture = test::stand_in_capture(captures);
    d.new_input_controller =
        [c = controllers](std::int32_t x, std::int32_t y, std::uint32_t w,
                          std::uint32_t h) -> std::expected<std::shared_ptr<InputController>, std::string> {
      std::lock_guard lock(c->mutex);
      if (c->fail) return std::unexpected(*c->fail);
      c->made.push_back({x, y, w, h});
      ++c->alive;
      // A controller over a recording engine; the deleter counts it gone.
      auto real = InputController::with_engine(
          std::make_unique<test::RecordingEngine>(std::make_shared<test::RecordingEngine::Shared>()),
          ScreenRect{x, y, w, h}, false);
      InputController* raw = real.get();
      return std::shared_ptr<InputController>(raw, [c, real = std::move(real)](InputController*) mutable {
        if (rt::on_runtime_thread()) c->dropped_on_runtime = true;
        std::shared_ptr<test::Door> door;
        {
          std::lock_guard lock(c->mutex);
          door = c->drop_at;
        }
        if (door) door->wait_here();
        real.reset();
        --c->alive;
      });
    };
    {
      std::lock_guard lock(captures->mutex);
      captures->origins = {{1, {800, 40}}};
    }
    d.new_encoder = [e = encoders](std::uint32_t w, std::uint32_t h, std::uint32_t kbps) {
      if (rt::on_runtime_thread()) e->made_on_runtime = true;
      return Vp8Encoder::create(w, h, kbps);
    };
    d.peer_options = test::loopback_peer_options();
    return d;
  }

  CommandResult start(std::uint32_t monitor = 1) {
    return rt::block_on(start_streaming(ctx, monitor, "code", deps()));
  }

  // The ad-hoc sink, with the signalling queue's receiving end for the test.
  rt::Receiver<Outgoing> install_adhoc_sink() {
    auto [tx, rx] = rt::channel<Outgoing>(16);
    rt::block_on(
        install_outbound_sink(*ctx.states.outbound, OutboundSink(OutboundSink::Adhoc{std::move(tx)})));
    return std::move(rx);
  }

  // The published session's parts.
  std::shared_ptr<StreamSession> session() { return ctx.states.owner->current(); }
  bool has_peer() { return session() && session()->peer; }
  bool has_controller() {
    auto s = session();
    return s && s->input->lock_blocking()->controller;
  }
  bool has_file_table() {
    auto s = session();
    return s && *s->files->lock_blocking();
  }
  bool has_switch_sender() {
    auto s = session();
    if (!s) return false;
    std::lock_guard lock(s->switcher.mutex);
    return s->switcher.sender.has_value();
  }
  // The writer of a started stream logs its start on a task of its own; wait
  // for that line before clearing the log, so it cannot land among the lines
  // of a later step.
  void wait_for_writer() {
    ASSERT_TRUE(eventually([&] { return log_->has_line("[streaming_loop] entered"); })) << log_->text();
  }
  std::vector<std::string> lines_starting(std::string_view prefix) {
    std::vector<std::string> out;
    for (auto& l : log_->lines()) {
      if (l.starts_with(prefix)) out.push_back(l);
    }
    return out;
  }

  static test::DebugLogCapture* log_;
  std::shared_ptr<test::FakeApp> app = std::make_shared<test::FakeApp>();
  long own_app_holders_ = 0;  // the fixture's own references
  CommandContext ctx{app, make_managed_states()};
  std::shared_ptr<Captures> captures = std::make_shared<Captures>();
  std::shared_ptr<Controllers> controllers = std::make_shared<Controllers>();
  struct Encoders {
    std::atomic<bool> made_on_runtime{false};
  };
  std::shared_ptr<Encoders> encoders = std::make_shared<Encoders>();
};
test::DebugLogCapture* StreamingCommands::log_ = nullptr;

TEST_F(StreamingCommands, StartPublishesTheSessionAndASecondStartIsRefused) {
  ctx.states.bytes->bytes_sent = 77;
  ctx.states.bytes->relayed = true;
  ctx.states.bytes->target_kbps = 900;
  ctx.states.bytes->keyframe_requested = true;
  auto epoch_before = ctx.states.bytes->epoch.load();

  auto started = start(1);
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(*started, json::Json(nullptr));
  EXPECT_TRUE(has_peer());
  EXPECT_TRUE(has_controller());
  EXPECT_TRUE(has_file_table());
  EXPECT_TRUE(has_switch_sender());
  EXPECT_EQ(captures->started, std::vector<std::uint32_t>{1});
  {
    std::lock_guard lock(controllers->mutex);
    EXPECT_EQ(controllers->made, (std::vector<std::array<std::int64_t, 4>>{{800, 40, 64, 48}}))
        << "the monitor's position with the captured size";
  }
  EXPECT_EQ(ctx.states.bytes->bytes_sent.load(), 0u);
  EXPECT_FALSE(ctx.states.bytes->relayed.load());
  EXPECT_EQ(ctx.states.bytes->target_kbps.load(), 0u);
  EXPECT_TRUE(ctx.states.bytes->keyframe_requested.load()) << "the flags stay as they are";
  EXPECT_EQ(ctx.states.bytes->epoch.load(), epoch_before + 1);
  auto lines = log_->lines();
  auto at = [&](std::string_view prefix) {
    return std::find_if(lines.begin(), lines.end(), [&](auto& l) { return l.starts_with(prefix); }) -
           lines.begin();
  };
  EXPECT_EQ(lines.front(),
            "[start_streaming] enter monitor_id=1 session_code=*** os=linux arch=x86_64 v1.1.0");
  EXPECT_LT(at("[start_streaming] ice_servers count=0"),
            at("[start_streaming] before ScreenCapturer::start"));
  EXPECT_LT(at("[start_streaming] before ScreenCapturer::start"),
            at("[start_streaming] capturer ready 64x48"));
  EXPECT_LT(at("[start_streaming] capturer ready 64x48"), at("[start_streaming] encoder ready"));
  EXPECT_LT(at("[start_streaming] encoder ready"), at("[start_streaming] success — streaming loop spawned"));
  EXPECT_LT(at("[start_streaming] success"), static_cast<std::ptrdiff_t>(lines.size()));

  wait_for_writer();
  log_->clear();
  auto again = start(0);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), kStreamAlreadyRunning);
  EXPECT_EQ(log_->lines(),
            std::vector<std::string>{
                "[start_streaming] enter monitor_id=0 session_code=*** os=linux arch=x86_64 v1.1.0"});
  EXPECT_EQ(captures->started.size(), 1u);

  // The teardown empties every state, stops the loop and drops the capture.
  rt::block_on(disconnect_streaming(ctx, false, false));
  EXPECT_FALSE(has_peer());
  EXPECT_FALSE(has_controller());
  EXPECT_FALSE(has_file_table());
  EXPECT_FALSE(has_switch_sender());
  EXPECT_TRUE(eventually([&] { return captures->all_dropped(); }));
  EXPECT_EQ(controllers->alive.load(), 0);
  ASSERT_TRUE(start(0)) << "a new start is accepted after the teardown";
}

TEST_F(StreamingCommands, FailedStartsUnwindAndLeaveEverythingEmpty) {
  struct Case {
    const char* what;
    std::function<void(Captures&, Controllers&)> arrange;
    std::string error;
    std::vector<std::string> lines;  // in order, after the ICE server count
    // The WebRTC stack never finishes stopping the peer the unwind closes.
    bool close_hangs = false;
  };
  const Case cases[] = {
      {"capture",
       [](Captures& c, Controllers&) { c.fail = "monitor index 9 not found"; },
       "monitor index 9 not found",
       {"[start_streaming] before ScreenCapturer::start",
        "[start_streaming] ScreenCapturer::start FAILED: monitor index 9 not found",
        "[start_streaming] failed after peer construction — closing peer"}},
      {"capture, with a peer close that hangs",
       [](Captures& c, Controllers&) { c.fail = "monitor index 9 not found"; },
       "monitor index 9 not found",
       {"[start_streaming] ScreenCapturer::start FAILED: monitor index 9 not found",
        "[start_streaming] failed after peer construction — closing peer",
        "[start_streaming] peer close during unwind: closing the peer connection timed out"},
       true},
      {"encoder",
       [](Captures& c, Controllers&) { c.width = 1; },
       "frame dimensions 1x48 too small — no even encode size left",
       {"[start_streaming] capturer ready 1x48",
        "[start_streaming] Vp8Encoder::new FAILED (1x48): frame dimensions 1x48 too small — no even encode "
        "size left",
        "[start_streaming] failed after peer construction — closing peer"}},
      {"input controller",
       [](Captures&, Controllers& c) { c.fail = "XTest unavailable"; },
       "XTest unavailable",
       {"[start_streaming] encoder ready",
        "[start_streaming] failed after peer construction — closing peer"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    captures = std::make_shared<Captures>();
    controllers = std::make_shared<Controllers>();
    log_->clear();
    c.arrange(*captures, *controllers);
    StreamingDeps d = deps();
    std::optional<test::ReleaseHungStopsOnExit> release_stops;
    if (c.close_hangs) {
      d.peer_options.timings.close_limit = 100ms;
      release_stops.emplace();
      test::HungStops::instance().arm();
    }
    auto started = rt::block_on(start_streaming(ctx, 1, "code", d));
    release_stops.reset();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), c.error);
    auto lines = log_->lines();
    auto from = std::find(lines.begin(), lines.end(), c.lines.front());
    ASSERT_NE(from, lines.end()) << log_->text();
    EXPECT_EQ(std::vector<std::string>(from, lines.end()), c.lines);
    EXPECT_FALSE(has_peer());
    EXPECT_FALSE(has_controller());
    EXPECT_FALSE(has_file_table());
    EXPECT_FALSE(has_switch_sender());
    EXPECT_TRUE(eventually([&] { return captures->all_dropped(); }))
        << "the capturer of a failed start must stop";
  }
  captures = std::make_shared<Captures>();
  controllers = std::make_shared<Controllers>();
  EXPECT_TRUE(start(1)) << "a failed start leaves the way free";
}

using StartCapture = std::function<rt::Task<std::expected<ScreenCapturer, std::string>>(std::uint32_t)>;

// The capture start, held at the door until it opens.
StartCapture held_at(std::shared_ptr<test::Door> door, StartCapture inner) {
  return [inner = std::move(inner),
          door = std::move(door)](std::uint32_t id) -> rt::Task<std::expected<ScreenCapturer, std::string>> {
    auto wait = [door] { door->wait_here(); };
    co_await rt::spawn_blocking(std::move(wait));
    co_return co_await inner(id);
  };
}

TEST_F(StreamingCommands, ATeardownDuringAStartEndsThatStart) {
  // The start is held at a door, once while it starts the capture and once
  // while it makes the input controller; a teardown comes meanwhile (as the
  // page's does on a relayed bye), then the gate opens.
  for (bool at_capture : {true, false}) {
    SCOPED_TRACE(at_capture ? "held at the capture start" : "held at the input controller");
    captures = std::make_shared<Captures>();
    controllers = std::make_shared<Controllers>();
    auto door = std::make_shared<test::Door>();
    StreamingDeps d = deps();
    if (at_capture) {
      d.start_capture = held_at(door, d.start_capture);
    } else {
      d.new_input_controller = [inner = d.new_input_controller, door](std::int32_t x, std::int32_t y,
                                                                      std::uint32_t w, std::uint32_t h) {
        door->wait_here();
        return inner(x, y, w, h);
      };
    }
    auto started =
        std::async(std::launch::async, [&] { return rt::block_on(start_streaming(ctx, 1, "code", d)); });
    // Declared after the start, so that it opens before the start's end is awaited.
    test::HeldDoor held{door};
    ASSERT_TRUE(eventually([&] { return door->arrived() > 0; }));

    auto stopped_before = app->events_named("streaming-stopped").size();
    auto teardown =
        std::async(std::launch::async, [&] { rt::block_on(disconnect_streaming(ctx, true, false)); });
    EXPECT_EQ(teardown.wait_for(test::kPatience), std::future_status::ready)
        << "the teardown waited for the held start";
    EXPECT_EQ(app->events_named("streaming-stopped").size(), stopped_before + 1);

    held->open();
    auto result = started.get();
    ASSERT_FALSE(result) << "a start that a teardown crossed must not publish its session";
    EXPECT_EQ(result.error(), kStartCrossedByTeardown);
    EXPECT_FALSE(has_peer());
    EXPECT_FALSE(has_controller());
    EXPECT_FALSE(has_file_table());
    EXPECT_FALSE(has_switch_sender());
    EXPECT_TRUE(eventually([&] { return captures->all_dropped(); }))
        << "the capture of the ended start runs on";
    EXPECT_TRUE(eventually([&] { return controllers->alive.load() == 0; }));
    EXPECT_TRUE(log_->has_line("[start_streaming] failed after peer construction — closing peer"));

    auto next = start(0);
    ASSERT_TRUE(next) << "the next start works: " << next.error();
    EXPECT_TRUE(has_peer());
    wait_for_writer();
    rt::block_on(disconnect_streaming(ctx, false, false));
    EXPECT_FALSE(has_peer());
  }
}

// The person's pause belongs to the session: the controller that a monitor
// switch brings comes paused, and the next press resumes, so the page's
// banner, the hotkey and the injection stay in step.
TEST_F(StreamingCommands, ThePauseHoldsAcrossAMonitorSwitch) {
  ASSERT_TRUE(start(0));
  wait_for_writer();
  auto published = session();
  ASSERT_TRUE(published);
  rt::block_on(on_pause_hotkey(app, published->input, "Ctrl+Alt+P", test::kPatience));
  ASSERT_TRUE(rt::block_on(switch_monitor(ctx, 1, deps())));
  auto controller_at = [&](std::int32_t x) {
    auto slot = published->input->lock_blocking();
    return slot->controller && slot->controller->rect().x_offset == x;
  };
  ASSERT_TRUE(eventually([&] { return controller_at(800); })) << "the second monitor's controller never came";
  EXPECT_TRUE(published->input->lock_blocking()->controller->paused())
      << "a monitor switch lifted the person's pause";
  rt::block_on(on_pause_hotkey(app, published->input, "Ctrl+Alt+Pause", test::kPatience));
  EXPECT_FALSE(published->input->lock_blocking()->controller->paused());
  std::vector<std::string> payloads;
  for (const auto& e : app->events_named(kInputPausedChanged)) payloads.push_back(e.payload.dump());
  EXPECT_EQ(payloads, (std::vector<std::string>{R"({"paused":true})", R"({"paused":false})"}));
}

// The unattended rejoin: the page's teardown on a relayed bye is not awaited,
// and the technician's next join starts a stream at once. Admitted in that
// order (the dispatcher admits on the main thread) but run the other way
// round, the start waits for the teardown, and the teardown, whose old
// controller lets go only after the new session runs, takes nothing of it.
TEST_F(StreamingCommands, AStartAskedForAfterATeardownWaitsForItAndKeepsItsParts) {
  ASSERT_TRUE(start(0));
  wait_for_writer();
  const auto first = session();
  auto door = std::make_shared<test::Door>();
  {
    std::lock_guard lock(controllers->mutex);
    controllers->drop_at = door;
  }
  CommandContext bye = ctx;
  bye.admission = ctx.states.owner->admit(StreamOwner::Kind::Teardown);
  CommandContext join = ctx;
  join.admission = ctx.states.owner->admit(StreamOwner::Kind::Start);
  auto started =
      std::async(std::launch::async, [&] { return rt::block_on(start_streaming(join, 1, "code", deps())); });
  TeardownTimings short_release;
  short_release.close_limit = 100ms;
  auto stopped = std::async(std::launch::async,
                            [&] { rt::block_on(disconnect_streaming(bye, true, false, short_release)); });
  // Declared after the start and the teardown: the old controller is let go however the test ends.
  test::HeldDoor let_go{door};
  auto result = started.get();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(stopped.wait_for(0s), std::future_status::ready)
      << "the start published before the teardown ended";
  stopped.get();
  EXPECT_EQ(controllers->alive.load(), 2) << "the old controller let go before its gate opened";

  const auto second = session();
  ASSERT_TRUE(second);
  EXPECT_NE(second, first);
  EXPECT_TRUE(has_controller());
  EXPECT_TRUE(has_file_table());
  EXPECT_TRUE(has_switch_sender());
  {
    std::lock_guard lock(controllers->mutex);
    controllers->drop_at.reset();
  }
  let_go->open();
  EXPECT_TRUE(eventually([&] { return controllers->alive.load() == 1; })) << controllers->alive.load();
  EXPECT_TRUE(has_controller()) << "the old session's late release took the new session's controller";
  EXPECT_EQ(app->events_named("streaming-stopped").size(), 1u);
  wait_for_writer();
  EXPECT_TRUE(rt::block_on(switch_monitor(ctx, 0, deps()))) << "the new session's loop is gone";
}

// A step of a start that never returns, in the WebRTC stack or the encoder:
// the start answers at that step's limit, nothing of it stays, and the next
// start (which waited behind it for the starts' line) works.
TEST_F(StreamingCommands, AStartWhoseStepNeverReturnsAnswersAndTheNextWorks) {
  struct Case {
    const char* what;
    // Holds the step at the door, with a short limit.
    std::function<void(StreamingDeps&, std::shared_ptr<test::Door>)> hold;
    std::string error;
  };
  const Case cases[] = {
      {"the pipeline's change to playing",
       [](StreamingDeps& d, std::shared_ptr<test::Door> door) {
         d.peer_options.timings.start_limit = 300ms;
         d.peer_options.before_playing = [door] { door->wait_here(); };
       },
       "the WebRTC pipeline did not start within 300 ms"},
      {"the encoder's set-up",
       [](StreamingDeps& d, std::shared_ptr<test::Door> door) {
         d.limits.encoder = 300ms;
         d.new_encoder = [door, inner = d.new_encoder](std::uint32_t w, std::uint32_t h, std::uint32_t kbps) {
           door->wait_here();
           return inner(w, h, kbps);
         };
       },
       "the encoder was not made within 300 ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    log_->clear();
    auto door = std::make_shared<test::Door>();
    StreamingDeps d = deps();
    c.hold(d, door);
    auto first =
        std::async(std::launch::async, [&] { return rt::block_on(start_streaming(ctx, 0, "code", d)); });
    std::future<CommandResult> next;
    // Declared after the starts: the held step is let go however the test ends.
    test::HeldDoor held{door};
    ASSERT_TRUE(eventually([&] { return door->arrived() > 0; }));
    next = std::async(std::launch::async, [&] { return start(1); });
    ASSERT_EQ(first.wait_for(test::kPatience), std::future_status::ready) << "the start never answered";
    auto failed = first.get();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), c.error);
    ASSERT_EQ(next.wait_for(test::kPatience), std::future_status::ready) << "the next start never answered";
    auto started = next.get();
    EXPECT_TRUE(started) << started.error();
    EXPECT_TRUE(has_controller());
    wait_for_writer();
    rt::block_on(disconnect_streaming(ctx, false, false));
  }
}

// A start that may not wait as long as the one ahead of it still builds is
// told that a start is under way, never that a stream runs; the one ahead
// goes on.
TEST_F(StreamingCommands, AStartThatCannotWaitForTheOneAheadIsToldAStartIsUnderWay) {
  auto door = std::make_shared<test::Door>();
  StreamingDeps d = deps();
  d.start_capture = held_at(door, d.start_capture);
  auto first =
      std::async(std::launch::async, [&] { return rt::block_on(start_streaming(ctx, 0, "code", d)); });
  // Declared after the start, so that it opens before the start's end is awaited.
  test::HeldDoor held{door};
  ASSERT_TRUE(eventually([&] { return door->arrived() > 0; }));
  StreamingDeps impatient = deps();
  impatient.limits.start_ahead = 50ms;
  auto refused = rt::block_on(start_streaming(ctx, 1, "code", impatient));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kStartStillRunning);
  held->open();
  auto started = first.get();
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(captures->started, (std::vector<std::uint32_t>{0})) << "the refused start went on";
  wait_for_writer();
}

// The same for a teardown ahead that is still ending its session: the start
// is told that one is under way, never that a stream runs, for none does.
TEST_F(StreamingCommands, AStartThatCannotWaitForATeardownAheadIsToldOneIsUnderWay) {
  ASSERT_TRUE(start(0));
  wait_for_writer();
  auto door = std::make_shared<test::Door>();
  {
    std::lock_guard lock(controllers->mutex);
    controllers->drop_at = door;
  }
  TeardownTimings held_release;
  held_release.close_limit = test::kPatience;
  auto stopped = std::async(std::launch::async,
                            [&] { rt::block_on(disconnect_streaming(ctx, false, false, held_release)); });
  // Declared after the teardown: the old controller is let go however the test ends.
  test::HeldDoor let_go{door};
  ASSERT_TRUE(eventually([&] { return door->arrived() > 0; }));
  StreamingDeps impatient = deps();
  impatient.limits.teardown = 50ms;
  auto refused = rt::block_on(start_streaming(ctx, 1, "code", impatient));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kStartStillRunning);
  let_go->open();
  stopped.get();
  EXPECT_EQ(captures->started, (std::vector<std::uint32_t>{0})) << "the refused start went on";
  std::lock_guard lock(controllers->mutex);
  controllers->drop_at.reset();
}

// A teardown that cannot have its turn (a step ahead of it holds the line past
// its limit) still ends the published session: no later start finds it.
TEST_F(StreamingCommands, ATeardownThatMissesItsTurnStillEndsTheSession) {
  ASSERT_TRUE(start(0));
  wait_for_writer();
  auto ahead = ctx.states.owner->admit(StreamOwner::Kind::Step);
  TeardownTimings no_turn;
  no_turn.turn_limit = 50ms;
  rt::block_on(disconnect_streaming(ctx, false, false, no_turn));
  EXPECT_FALSE(session()) << "the session stayed published";
  EXPECT_TRUE(eventually([&] { return captures->all_dropped(); }));
  ahead.reset();
  auto next = start(1);
  EXPECT_TRUE(next) << next.error();
}

// A switch still starting its capture when the session ends: nothing it
// makes outlives the session, neither the capture nor a controller.
TEST_F(StreamingCommands, ASwitchOverlappingATeardownLeavesNothingBehind) {
  ASSERT_TRUE(start(0));
  wait_for_writer();
  auto door = std::make_shared<test::Door>();
  StreamingDeps d = deps();
  d.start_capture = held_at(door, d.start_capture);
  auto switched = std::async(std::launch::async, [&] { return rt::block_on(switch_monitor(ctx, 1, d)); });
  test::HeldDoor held{door};
  ASSERT_TRUE(eventually([&] { return door->arrived() > 0; }));
  rt::block_on(disconnect_streaming(ctx, false, false));
  held->open();
  auto result = switched.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), kSwitchChannelClosed);
  EXPECT_TRUE(eventually([&] { return log_->has_line("[streaming_loop] writer exiting"); })) << log_->text();
  EXPECT_TRUE(eventually([&] { return captures->all_dropped(); }))
      << "the switch's capture outlived its session";
  EXPECT_FALSE(has_controller());
  EXPECT_EQ(controllers->alive.load(), 0) << "a controller outlived its session";
}

// The picker is not modal and the person may take their time: a file picked
// after its session ended goes nowhere, least of all to the next technician.
TEST_F(StreamingCommands, AFilePickedAfterItsSessionEndedIsNotSent) {
  test::TempDir dir;
  app->picked_file = dir.path() / "notes.txt";
  std::ofstream(*app->picked_file) << "for the first technician only";
  std::promise<void> close_picker;
  app->picker_closes = close_picker.get_future().share();
  ASSERT_TRUE(start(0));
  wait_for_writer();
  auto sent = std::async(std::launch::async, [&] { return rt::block_on(commands::pick_and_send_file(ctx)); });
  ASSERT_TRUE(eventually([&] { return app->pickers_opened.load() == 1; }));
  rt::block_on(disconnect_streaming(ctx, true, false));
  ASSERT_TRUE(start(1)) << "the technician joins again";
  wait_for_writer();
  close_picker.set_value();
  auto result = sent.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "file not sent: the session in which it was picked has ended");
}

// The input follows the video to the rectangle its capture found, without
// asking the X server again; while the session's input slot is held, however
// long, no controller of the old monitor takes input meanwhile, and the new one
// arrives once the slot is free. The encoder is made off the runtime's threads
// (it may wait for a spare of that size being made).
TEST_F(StreamingCommands, ASwitchPutsTheInputWhereTheVideoShowsOrNowhere) {
  ASSERT_TRUE(start(0));
  wait_for_writer();
  auto published = session();
  auto spare = std::make_shared<test::Door>();
  StreamingDeps d = deps();
  d.new_encoder = [inner = d.new_encoder, spare](std::uint32_t w, std::uint32_t h, std::uint32_t kbps) {
    spare->wait_here();
    return inner(w, h, kbps);
  };
  auto held = published->input->lock_blocking();
  auto switched = std::async(std::launch::async, [&] { return rt::block_on(switch_monitor(ctx, 1, d)); });
  // Declared after the switch: the encoder is let go however the test ends.
  test::HeldDoor spare_made{spare};
  ASSERT_TRUE(
      eventually([&] { return log_->has_line("[streaming_loop] stop request — dropping capturer"); }));
  spare_made->open();
  auto result = switched.get();
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(log_->has_line("[switch_monitor] new capturer ready 64x48 @ (800,40), queueing swap"))
      << log_->text();
  ASSERT_TRUE(eventually([&] { return log_->has_line("[streaming_loop] replace -> 64x48 @ (800,40)"); }));
  held.unlock();
  EXPECT_TRUE(eventually([&] {
    auto slot = published->input->lock_blocking();
    return slot->controller && slot->controller->rect().x_offset == 800 &&
           slot->controller->rect().y_offset == 40;
  })) << "the input never followed the video";
  EXPECT_TRUE(eventually([&] { return controllers->alive.load() == 1; }))
      << "the old monitor's controller stayed";
}

TEST_F(StreamingCommands, OfferAnswerAndRemoteCandidates) {
  // Without a peer.
  auto no_peer = rt::block_on(receive_offer(ctx, kOffer));
  ASSERT_FALSE(no_peer);
  EXPECT_EQ(no_peer.error(), kPeerNotInitializedOffer);
  auto no_peer_ice =
      rt::block_on(receive_ice_candidate(ctx, {"candidate:1 1 udp 1 10.1.2.3 9 typ host", {}, {}, {}}));
  ASSERT_FALSE(no_peer_ice);
  EXPECT_EQ(no_peer_ice.error(), kPeerNotInitialized);
  EXPECT_EQ(log_->lines(),
            (std::vector<std::string>{
                "[receive_offer] enter sdp_len=" + std::to_string(std::string(kOffer).size()),
                "[receive_offer] FAILED: no peer in rtc_state",
                "[remote-ice] candidate='candidate:1 1 udp 1 10.xxx 9 typ host' mid=None mline=None",
                "[remote-ice] FAILED: no peer in rtc_state"}));

  ASSERT_TRUE(start(0));
  auto early =
      rt::block_on(receive_ice_candidate(ctx, {"candidate:1 1 udp 1 10.1.2.3 9 typ host", "0", 0, {}}));
  ASSERT_FALSE(early) << "a candidate before the offer is refused";
  EXPECT_EQ(early.error(), "remote description is not set");

  wait_for_writer();
  log_->clear();
  auto empty = rt::block_on(receive_offer(ctx, ""));
  ASSERT_FALSE(empty);
  EXPECT_EQ(log_->lines().front(), "[receive_offer] enter sdp_len=0");
  EXPECT_TRUE(log_->has_line("[receive_offer] set_remote_offer err: " + empty.error()));

  // With a peer but no way back to the viewer, the answer is lost.
  log_->clear();
  auto lost = rt::block_on(receive_offer(ctx, kOffer));
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error(), kNoSignalingChannel);
  ASSERT_EQ(lines_starting("[receive_offer] answer_sdp_len=").size(), 1u);
  EXPECT_TRUE(log_->has_line("[receive_offer] FAILED: no outbound sink configured"));

  // Candidates now: an empty one adds nothing, a broken one is refused.
  auto blank = rt::block_on(receive_ice_candidate(ctx, {"candidate:", {}, {}, {}}));
  EXPECT_TRUE(blank) << blank.error();
  auto broken = rt::block_on(receive_ice_candidate(ctx, {"candidate:x", "0", 0, {}}));
  ASSERT_FALSE(broken);
  EXPECT_TRUE(log_->has_line("[remote-ice] add_ice_candidate err: " + broken.error()));
  auto good = rt::block_on(
      receive_ice_candidate(ctx, {"candidate:9 1 udp 5 127.0.0.1 50000 typ host", "q\"\\", 0, {}}));
  EXPECT_TRUE(good) << good.error();
  EXPECT_TRUE(log_->has_line(
      R"([remote-ice] candidate='candidate:9 1 udp 5 127.xxx 50000 typ host' mid=Some("q\"\\") mline=Some(0))"));
}

TEST_F(StreamingCommands, AnswerIsRelayedAsAnSdpPayload) {
  auto queue = install_adhoc_sink();
  ASSERT_TRUE(start(0));
  auto answered = rt::block_on(receive_offer(ctx, kOffer));
  ASSERT_TRUE(answered) << answered.error();
  EXPECT_TRUE(log_->has_line("[receive_offer] answer sent"));
  // Local candidates may come first; the answer is one "sdp" relay.
  std::optional<json::Json> sdp;
  while (auto frame = queue.try_recv()) {
    auto* relay = std::get_if<Outgoing::Relay>(&frame->frame);
    ASSERT_TRUE(relay);
    if (relay->payload["kind"] == "sdp") {
      EXPECT_FALSE(sdp) << "exactly one answer";
      sdp = relay->payload;
    } else {
      EXPECT_EQ(relay->payload["kind"], "ice");
    }
  }
  ASSERT_TRUE(sdp);
  EXPECT_EQ(sdp->size(), 2u);
  EXPECT_EQ((*sdp)["sdp"]["type"], "answer");
  std::string text = (*sdp)["sdp"]["sdp"];
  EXPECT_TRUE(text.starts_with("v=0\r\n"));
  EXPECT_NE(text.find("a=msid:tuvra video"), std::string::npos);
  EXPECT_EQ(sdp->dump().find(R"({"kind":"sdp","sdp":{"sdp":)"), 0u) << "members in byte order";

  // A closed signalling queue: the send fails with the sink's text.
  queue.close();
  auto closed = rt::block_on(receive_offer(ctx, kOffer));
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error(), kAdhocRelayClosed);
  EXPECT_TRUE(log_->has_line(std::string("[receive_offer] send err: ") + std::string(kAdhocRelayClosed)));
}

TEST_F(StreamingCommands, MonitorSwitch) {
  auto none = rt::block_on(switch_monitor(ctx, 1, deps()));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), kNoActiveStream);
  EXPECT_EQ(log_->lines(), std::vector<std::string>{"[switch_monitor] requested monitor_id=1"});

  ASSERT_TRUE(start(0));
  captures->width = 100;
  captures->height = 60;
  log_->clear();
  auto switched = rt::block_on(switch_monitor(ctx, 1, deps()));
  ASSERT_TRUE(switched) << switched.error();
  EXPECT_EQ(captures->started, (std::vector<std::uint32_t>{0, 1}));
  EXPECT_TRUE(log_->has_line("[switch_monitor] new capturer ready 100x60 @ (800,40), queueing swap"));
  EXPECT_TRUE(log_->has_line("[streaming_loop] stop request — dropping capturer"));
  // The new controller comes with the swap, which the loop applies after the switch returned.
  eventually([&] {
    std::lock_guard lock(controllers->mutex);
    return controllers->made.size() >= 2;
  });
  {
    std::lock_guard lock(controllers->mutex);
    ASSERT_EQ(controllers->made.size(), 2u);
    EXPECT_EQ(controllers->made[1], (std::array<std::int64_t, 4>{800, 40, 100, 60}));
  }
  {
    std::lock_guard lock(captures->mutex);
    EXPECT_TRUE(captures->senders[0].is_closed()) << "the first monitor's capture stopped";
    EXPECT_FALSE(captures->senders[1].is_closed());
  }

  // A capture at (0, 0) puts the input there; a failing capture leaves the loop idle.
  ASSERT_TRUE(rt::block_on(switch_monitor(ctx, 7, deps())));
  EXPECT_TRUE(log_->has_line("[switch_monitor] new capturer ready 100x60 @ (0,0), queueing swap"));
  captures->fail = "monitor index 8 not found";
  auto failed = rt::block_on(switch_monitor(ctx, 8, deps()));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "monitor index 8 not found");
  EXPECT_TRUE(log_->has_line("[switch_monitor] capturer start failed: monitor index 8 not found"));
  captures->fail.reset();
  EXPECT_TRUE(rt::block_on(switch_monitor(ctx, 1, deps()))) << "the idle loop answers the next stop at once";

  // Once the loop is gone (here: its capture ended), every switch fails on the channel.
  {
    std::lock_guard lock(captures->mutex);
    captures->senders.clear();
  }
  ASSERT_TRUE(app->wait_for("streaming-failed"));
  EXPECT_EQ(app->events_named("streaming-failed")[0].payload, (json::Json{{"reason", "capture"}}));
  // The switch channel closes with the loop, before its writer ends.
  ASSERT_TRUE(eventually([&] { return log_->has_line("[streaming_loop] writer exiting"); })) << log_->text();
  std::size_t starts = captures->started.size();
  auto gone = rt::block_on(switch_monitor(ctx, 1, deps()));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), kSwitchChannelClosed);
  EXPECT_EQ(captures->started.size(), starts) << "no capture starts for a dead loop";
}

rt::Task<void> relay_candidate(CommandContext ctx, std::uint16_t port,
                               std::shared_ptr<std::atomic<int>> answered) {
  IceCandidateInit candidate{"candidate:1 1 udp 2122260223 127.0.0.1 " + std::to_string(port) + " typ host",
                             std::string("0"), 0, std::nullopt};
  (void)co_await receive_ice_candidate(std::move(ctx), std::move(candidate));
  ++*answered;
}

TEST_F(StreamingCommands, ATeardownDoesNotWaitForAFloodOfCandidates) {
  ASSERT_TRUE(start(1));
  wait_for_writer();
  auto signalling = install_adhoc_sink();
  ASSERT_TRUE(rt::block_on(receive_offer(ctx, kOffer)));
  constexpr int kFlood = 10'000;
  auto answered = std::make_shared<std::atomic<int>>(0);
  for (int i = 0; i < kFlood; ++i) {
    rt::spawn(relay_candidate(ctx, static_cast<std::uint16_t>(20'000 + i), answered), "test-candidate");
  }
  auto begin = std::chrono::steady_clock::now();
  rt::block_on(disconnect_streaming(ctx, false, false));
  auto teardown = std::chrono::steady_clock::now() - begin;
  std::printf("[flood] teardown after %d candidates took %lld ms (%d answered by then)\n", kFlood,
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(teardown).count()),
              answered->load());
  EXPECT_LT(teardown, 10s) << "the teardown waited for the candidates";
  EXPECT_FALSE(has_peer());
  EXPECT_TRUE(eventually([&] { return answered->load() == kFlood; })) << answered->load() << " answered";
  ASSERT_TRUE(start(1)) << "the next start works";
}

// The switch channel in the test's hand: what the loop does with each request
// is the test's choice.
TEST_F(StreamingCommands, MonitorSwitchStartsNoCaptureWithoutALoopAndLogsEncoderFailures) {
  auto [switch_tx, switch_rx] = rt::channel<SwitchMessage>(kSwitchChannelCapacity);
  auto planted = test::plant_session(ctx.states, nullptr);
  {
    std::lock_guard lock(planted->switcher.mutex);
    planted->switcher.sender.emplace(std::move(switch_tx));
  }
  auto loop = std::thread([rx = std::move(switch_rx)]() mutable {
    // The first stop request is taken and forgotten, as by a loop that ends
    // with it unread; the next one is answered, and a replacement taken.
    auto lost = rx.recv_blocking();
    ASSERT_TRUE(lost && std::holds_alternative<SwitchMessage::Stop>(lost->value));
    lost.reset();
    auto answered = rx.recv_blocking();
    ASSERT_TRUE(answered && std::holds_alternative<SwitchMessage::Stop>(answered->value));
    (void)std::move(std::get<SwitchMessage::Stop>(answered->value).ack).send(std::monostate{});
  });

  auto lost = rt::block_on(switch_monitor(ctx, 1, deps()));
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error(), kSwitchChannelClosed);
  EXPECT_TRUE(captures->started.empty()) << "a capture started after a lost acknowledgement";

  captures->width = 1;  // too small for the encoder
  auto no_encoder = rt::block_on(switch_monitor(ctx, 1, deps()));
  ASSERT_FALSE(no_encoder);
  const std::string why = "frame dimensions 1x48 too small — no even encode size left";
  EXPECT_EQ(no_encoder.error(), why);
  EXPECT_TRUE(log_->has_line("[switch_monitor] capturer start failed: " + why)) << log_->text();
  EXPECT_TRUE(eventually([&] { return captures->all_dropped(); }))
      << "the new capture stops with its encoder";
  loop.join();
  std::lock_guard lock(planted->switcher.mutex);
  planted->switcher.sender.reset();
}

TEST_F(StreamingCommands, PeerCallbacksReportToThePage) {
  auto bytes = ctx.states.bytes;
  on_ice_state_changed(app)(IceConnectionState::Checking);
  on_ice_state_changed(app)(IceConnectionState::Completed);
  auto states = app->events_named("ice-state");
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(states[0].payload, "checking");
  EXPECT_EQ(states[1].payload, "completed");
  EXPECT_TRUE(log_->has_line("[ice-state] checking"));

  bytes->epoch = 5;
  on_connection_type(app, ctx.states.outbound, bytes, 5)(true);
  ASSERT_TRUE(app->wait_for("connection-type"));
  EXPECT_EQ(app->events_named("connection-type")[0].payload, "relay");
  EXPECT_TRUE(bytes->relayed.load());
  EXPECT_TRUE(bytes->peer_connected.load());
  EXPECT_TRUE(log_->has_line("[ice-connected] type=relay"));

  // A failing emission changes nothing else.
  bytes->relayed = true;
  bytes->peer_connected = false;
  auto failing = std::make_shared<test::GoneApp>();
  on_ice_state_changed(failing)(IceConnectionState::Failed);
  on_connection_type(failing, ctx.states.outbound, bytes, 5)(false);
  EXPECT_FALSE(bytes->relayed.load());
  EXPECT_TRUE(bytes->peer_connected.load()) << "the keyframe request still goes out";
  EXPECT_TRUE(log_->has_line("[ice-connected] type=p2p"));
  EXPECT_TRUE(log_->has_line("[WARN] tuvra_sharer: ice-state emit failed: window gone"));
  EXPECT_TRUE(log_->has_line("[WARN] tuvra_sharer: connection-type emit failed: window gone"));
}

}  // namespace
}  // namespace tuvra
