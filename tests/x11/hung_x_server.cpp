// ctest-timeout: 120
// An X server that stops answering (SIGSTOP) while a stream starts or ends:
// start_streaming fails within its bound with the capture's or the
// controller's text, disconnect_streaming answers within its bound, the pause
// hotkeys give up with a clear text and their wait holds no runtime thread,
// and once the server runs again (SIGCONT) held input is released and the
// next session works. The real capture, controller and peer are used; the
// peer never negotiates, so no traffic leaves the process. The steps that
// hang get short limits, so the bounds are those limits and room for a loaded
// machine.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <future>
#include <iostream>

#include "input/controller.hpp"
#include "input/pause_hotkeys.hpp"
#include "media/capture.hpp"
#include "platform/global_shortcuts.hpp"
#include "session/bounded_steps.hpp"
#include "session/stream_start.hpp"
#include "session/teardown.hpp"
#include "support/fake_app.hpp"
#include "support/kernel_state.hpp"
#include "support/loopback_peer.hpp"
#include "support/patience.hpp"
#include "support/x11_probe.hpp"
#include "support/xvfb.hpp"

namespace tuvra {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Each step that waits on the stopped server gets a short limit of its own.
constexpr std::chrono::milliseconds kFirstFrame = 1s;  // each of the capture's two attempts
constexpr rt::Duration kControllerLimit = 1s;
constexpr std::chrono::milliseconds kHotkeyAnswer = 1500ms;  // each X call of the pause hotkeys
constexpr rt::Duration kReleaseLimit = 1s;                   // a pause's release of held input

// What a command does besides the waits bounded here (the ICE servers' own
// limit, the peer, the encoder) on a loaded machine.
constexpr auto kLoadedMachine = 8s;

StartLimits short_start_limits() {
  StartLimits limits;
  limits.controller = kControllerLimit;
  // Four X calls: both shortcuts let go of, then both registered.
  limits.hotkeys = 4 * kHotkeyAnswer + 1s;
  return limits;
}

TeardownTimings short_teardown_timings() {
  TeardownTimings t;
  t.bye_send_limit = 1s;
  t.lock_limit = 1s;
  t.close_limit = 1s;
  t.hotkey_limit = 2 * kHotkeyAnswer + 1s;
  t.turn_limit = 2s;
  return t;
}

// The teardown's worst case: every one of its waits reaches its limit.
rt::Duration teardown_bound(const TeardownTimings& t) {
  return t.turn_limit + 2 * t.bye_send_limit + t.bye_grace + 2 * t.close_limit + 2 * t.lock_limit +
         t.hotkey_limit;
}

constexpr std::string_view kCaptureNoFrame =
    "WGC failed (screen-capture: WGC produced no frames within timeout); GDI fallback also failed "
    "(screen-capture: GDI first grab failed: no frame within timeout)";

long long ms(Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

class HungXServer : public ::testing::Test {
 protected:
  void SetUp() override {
    // No TURN credentials: the backend address is a closed loopback port.
    ::setenv("TUVRA_BACKEND_WS", "ws://127.0.0.1:9/signal", 1);
    ::setenv("TUVRA_ALLOW_INSECURE", "1", 1);
    xvfb.export_display();
    platform::GlobalShortcuts::instance().set_answer_limit(kHotkeyAnswer);
  }
  void TearDown() override {
    resume();
    rt::block_on(disconnect_streaming(ctx, false, false));
    platform::GlobalShortcuts::instance().set_answer_limit(platform::kDefaultAnswerLimit);
  }

  // A signal to a server that has ended still succeeds, and its display
  // number may then be another test's server: the stop is seen, not assumed.
  void stop_server() {
    ASSERT_EQ(::kill(xvfb.pid(), SIGSTOP), 0);
    stopped = true;
    ASSERT_TRUE(test::eventually([&] { return xvfb.state() == 'T'; }))
        << "the X server did not stop; its state: " << xvfb.state();
  }
  void resume() {
    if (stopped) ::kill(xvfb.pid(), SIGCONT);
    stopped = false;
  }

  StreamingDeps deps() {
    StreamingDeps d = StreamingDeps::real();
    d.peer_options = test::loopback_peer_options();
    return d;
  }
  // For a start that meets the stopped server; a start on a running server
  // keeps the product's limits, which a loaded machine needs.
  StreamingDeps short_deps() {
    StreamingDeps d = deps();
    d.start_capture = [](std::uint32_t id) {
      return ScreenCapturer::start(id, CaptureConfig{.first_frame_timeout = kFirstFrame});
    };
    d.limits = short_start_limits();
    d.unwind_timings = short_teardown_timings();
    return d;
  }

  // The command's answer and how long it took.
  std::pair<CommandResult, Clock::duration> timed_start(StreamingDeps d) {
    auto t0 = Clock::now();
    auto result = rt::block_on(start_streaming(ctx, 0, "code", std::move(d)));
    return {std::move(result), Clock::now() - t0};
  }
  Clock::duration timed_teardown(const TeardownTimings& timings) {
    auto t0 = Clock::now();
    rt::block_on(disconnect_streaming(ctx, true, false, timings));
    return Clock::now() - t0;
  }

  bool has_peer() { return static_cast<bool>(ctx.states.owner->current()); }
  bool has_controller() {
    auto session = ctx.states.owner->current();
    return session && session->input->lock_blocking()->controller;
  }

  test::Xvfb xvfb{{.width = 640, .height = 480, .depth = 24, .extra_args = {"-br"}}};
  bool stopped = false;
  std::shared_ptr<test::FakeApp> app = std::make_shared<test::FakeApp>();
  CommandContext ctx{app, make_managed_states()};
};

TEST_F(HungXServer, AStartFailsInTimeAndTheNextWorks) {
  struct Case {
    const char* when;
    bool after_capture;  // stopped once the capture runs, else before the start
    std::string_view error;
    rt::Duration limit;  // of the step that meets the stopped server
  };
  const Case cases[] = {
      {"stopped before the start", false, kCaptureNoFrame, 2 * kFirstFrame},
      {"stopped once the capture runs", true, kNoAnswerInTime, kControllerLimit},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.when);
    StreamingDeps d = short_deps();
    if (c.after_capture) {
      // The capture itself runs on a running server: it keeps its own limit.
      d.start_capture = [this](std::uint32_t id) -> rt::Task<std::expected<ScreenCapturer, std::string>> {
        // Built outside the co_await: docs/coroutines.md.
        CaptureConfig config;
        auto started = co_await ScreenCapturer::start(id, config);
        ::kill(xvfb.pid(), SIGSTOP);
        stopped = true;
        co_return started;
      };
    } else {
      stop_server();
    }
    auto [failed, took] = timed_start(d);
    ASSERT_FALSE(failed) << "a start with a stopped X server succeeded; the server's state: " << xvfb.state();
    EXPECT_EQ(failed.error(), c.error);
    EXPECT_LT(took, c.limit + kLoadedMachine) << "the start took " << ms(took) << " ms";
    EXPECT_FALSE(has_peer());
    EXPECT_FALSE(has_controller());
    std::cout << c.when << ": the start failed after " << ms(took) << " ms\n";

    resume();
    auto [next, next_took] = timed_start(deps());
    ASSERT_TRUE(next) << "the start after SIGCONT: " << next.error();
    EXPECT_TRUE(has_peer());
    EXPECT_TRUE(has_controller());
    rt::block_on(disconnect_streaming(ctx, false, false));
    EXPECT_FALSE(has_peer());
  }
}

TEST_F(HungXServer, TheTeardownAnswersAndHeldInputIsReleasedOnceTheServerRuns) {
  test::ProbeWindow probe(xvfb.display());
  ASSERT_TRUE(timed_start(deps()).first);
  {
    // The viewer holds a key and a button.
    auto session = ctx.states.owner->current();
    ASSERT_TRUE(session);
    auto slot = session->input->lock_blocking();
    ASSERT_TRUE(*slot);
    for (const char* line : {R"({"kind":"key","code":"ShiftLeft","key":"Shift","pressed":true})",
                             R"({"kind":"mouse-button","button":"left","pressed":true})"}) {
      auto event = parse_input_event(line);
      ASSERT_TRUE(event) << event.error();
      auto applied = (*slot).controller->apply(InputCommand::apply(std::move(*event)));
      ASSERT_TRUE(applied) << applied.error();
    }
  }
  ASSERT_FALSE(probe.keys_down().empty());
  ASSERT_FALSE(probe.buttons_down().empty());

  stop_server();
  const TeardownTimings timings = short_teardown_timings();
  auto took = timed_teardown(timings);
  EXPECT_LT(took, teardown_bound(timings) + kLoadedMachine) << "the teardown took " << ms(took) << " ms";
  EXPECT_EQ(app->events_named("streaming-stopped").size(), 1u);
  std::cout << "the teardown with a stopped server answered in " << ms(took) << " ms\n";
  EXPECT_FALSE(has_peer());
  EXPECT_FALSE(has_controller());

  resume();
  EXPECT_TRUE(test::eventually([&] { return probe.keys_down().empty() && probe.buttons_down().empty(); }))
      << "input held by the ended session stays down";
  auto [next, next_took] = timed_start(deps());
  ASSERT_TRUE(next) << "the start after SIGCONT: " << next.error();
}

TEST_F(HungXServer, PauseHotkeysGiveUpWithAClearTextAndWorkAgainAfter) {
  auto state = std::make_shared<InputControllerState>();
  auto first = PauseHotkeys::for_session(app, state, kReleaseLimit);
  ASSERT_TRUE(first->register_keys());
  stop_server();
  // The end of a registration gives up quietly; a new one fails with the text.
  auto t0 = Clock::now();
  first->end();
  auto second = PauseHotkeys::for_session(app, state, kReleaseLimit);
  auto registered = second->register_keys();
  auto took = Clock::now() - t0;
  ASSERT_FALSE(registered);
  EXPECT_EQ(registered.error(), "failed to register Ctrl+Alt+Pause: the X server did not answer in time");
  // Two X calls wait: the end's first, and the new registration's connection.
  EXPECT_LT(took, 4 * kHotkeyAnswer + kLoadedMachine) << "the hotkeys took " << ms(took) << " ms";

  resume();
  EXPECT_TRUE(test::eventually([&] { return second->register_keys().has_value(); }))
      << "the hotkeys cannot be registered after SIGCONT";
  second->end();
}

// A registration's X calls hold no runtime thread: while the end of one
// waits for the stopped server, another session makes its registration and
// drops it on a runtime thread.
TEST_F(HungXServer, AnEndWaitingForTheServerHoldsNoRuntimeThread) {
  // Longer than the test waits below: the end's X call lasts until SIGCONT.
  platform::GlobalShortcuts::instance().set_answer_limit(2 * test::kPatience);
  auto state = std::make_shared<InputControllerState>();
  auto first = PauseHotkeys::for_session(app, state, kReleaseLimit);
  ASSERT_TRUE(first->register_keys());
  stop_server();
  std::atomic<pid_t> ending{0};
  auto ended = std::async(std::launch::async, [&] {
    ending = ::gettid();
    first->end();
  });
  // Nothing in an end sleeps but its wait for the server's answer.
  EXPECT_TRUE(test::eventually([&] { return ending != 0 && test::thread_state(ending) == 'S'; }))
      << "the end never waited for the server";
  auto made = std::async(std::launch::async, [&] {
    rt::block_on([&]() -> rt::Task<void> {
      PauseHotkeys::for_session(app, state, kReleaseLimit).reset();
      co_return;
    });
  });
  EXPECT_EQ(made.wait_for(test::kPatience), std::future_status::ready)
      << "a runtime thread waited for the end's X call";
  resume();
  ended.get();
  made.get();
}

}  // namespace
}  // namespace tuvra
