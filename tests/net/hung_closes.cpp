// ctest-timeout: 300
// Peers whose close never returns, more of them than the blocking pool has
// threads: each teardown gives up on its close at its limit, and afterwards a
// session still starts, runs its streaming loop and ends, and ordinary
// blocking work still runs. The stack's own stop is what hangs: a tracer
// holds every pipeline's last state change while the test says so, as a
// stack that stops answering holds it. Its own program, because the hung
// stops stay hung until the test lets them go, and the tracer stays
// installed. Inside a network namespace with only "lo"; the backend address
// points at a closed port, so no TURN credentials come.
#include <gtest/gtest.h>

#include <future>

#include "input/controller.hpp"
#include "rt/blocking_pool.hpp"
#include "session/stream_start.hpp"
#include "session/teardown.hpp"
#include "support/closed_backend.hpp"
#include "support/debug_log_capture.hpp"
#include "support/fake_app.hpp"
#include "support/hung_stops.hpp"
#include "support/loopback_peer.hpp"
#include "support/netns_environment.hpp"
#include "support/patience.hpp"
#include "support/recording_engine.hpp"
#include "support/stand_in_capture.hpp"

namespace tuvra {
namespace {

using namespace std::chrono_literals;
using test::eventually;

// The task's result, or nullopt when it has not answered within the limit
// (it then runs on by itself).
template <class T>
rt::Task<void> deliver(rt::Task<T> task, std::shared_ptr<std::promise<T>> answer) {
  answer->set_value(co_await std::move(task));
}
template <class T>
std::optional<T> answer_within(rt::Task<T> task, std::chrono::milliseconds limit) {
  auto answer = std::make_shared<std::promise<T>>();
  auto future = answer->get_future();
  rt::spawn(deliver(std::move(task), answer), "test-command");
  if (future.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return future.get();
}
rt::Task<bool> finished(rt::Task<void> task) {
  co_await std::move(task);
  co_return true;
}

// Capture, encoder and input stand-ins; a session's loop runs until the
// session drops its capture.
StreamingDeps stand_ins(std::shared_ptr<test::Captures> captures) {
  StreamingDeps d;
  d.start_capture = test::stand_in_capture(std::move(captures));
  d.new_encoder = [](std::uint32_t w, std::uint32_t h, std::uint32_t kbps) {
    return Vp8Encoder::create(w, h, kbps);
  };
  d.new_input_controller =
      [](std::int32_t x, std::int32_t y, std::uint32_t w,
         std::uint32_t h) -> std::expected<std::shared_ptr<InputController>, std::string> {
    return InputController::with_engine(
        std::make_unique<test::RecordingEngine>(std::make_shared<test::RecordingEngine::Shared>()),
        ScreenRect{x, y, w, h}, false);
  };
  d.peer_options = test::loopback_peer_options();
  // The peer gives up on its stop soon; the teardown's own limit is above.
  d.peer_options.timings.close_limit = 100ms;
  return d;
}

TEST(HungCloses, SessionsGoOnAfterMorePeersHangInTheirCloseThanThePoolHasThreads) {
  test::DebugLogCapture log;
  auto app = std::make_shared<test::FakeApp>();
  CommandContext ctx{app, make_managed_states()};
  auto captures = std::make_shared<test::Captures>();
  TeardownTimings quick;
  quick.close_limit = 200ms;

  auto start = [&](int n) {
    auto started = answer_within(start_streaming(ctx, 0, "code", stand_ins(captures)), test::kPatience);
    ASSERT_TRUE(started) << "session " << n << " did not start within " << test::kPatience.count()
                         << " ms; pool: " << rt::blocking_pool().counts().threads << " threads, "
                         << rt::blocking_pool().counts().may_hang_running << " running work that may hang, "
                         << rt::blocking_pool().counts().queued << " jobs queued";
    ASSERT_TRUE(*started) << "session " << n << ": " << started->error();
  };
  auto stop = [&](int n) {
    auto stopped = answer_within(finished(disconnect_streaming(ctx, false, false, quick)), test::kPatience);
    ASSERT_TRUE(stopped) << "the teardown of session " << n << " did not answer within "
                         << test::kPatience.count() << " ms";
  };

  // Once normally: the stack is readied, and the tracer sees a stop go through.
  ASSERT_NO_FATAL_FAILURE(start(0));
  ASSERT_NO_FATAL_FAILURE(stop(0));
  auto& hung = test::HungStops::instance();
  test::ReleaseHungStopsOnExit release_at_end;

  constexpr int kHungSessions = static_cast<int>(rt::kBlockingPoolCeiling) + 6;
  hung.arm();
  for (int n = 1; n <= kHungSessions; ++n) {
    ASSERT_NO_FATAL_FAILURE(start(n));
    ASSERT_NO_FATAL_FAILURE(stop(n));
  }
  // The fixture's own check: every one of those closes is really stuck.
  EXPECT_TRUE(eventually([&] { return hung.held() == kHungSessions; }))
      << hung.held() << " of " << kHungSessions << " stops held";
  EXPECT_EQ(hung.let_go(), 0);
  hung.disarm();

  // A session after them: it starts, its loop runs, and it ends whole.
  const int passed_before = hung.passed();
  log.clear();
  ASSERT_NO_FATAL_FAILURE(start(kHungSessions + 1));
  EXPECT_TRUE(eventually([&] { return log.has_line("[streaming_loop] entered"); })) << log.text();
  app->clear_events();
  ASSERT_NO_FATAL_FAILURE(stop(kHungSessions + 1));
  EXPECT_TRUE(eventually([&] { return log.has_line("[streaming_loop] writer exiting"); })) << log.text();
  // Its stop is not left waiting behind the hung ones.
  EXPECT_TRUE(eventually([&] { return hung.passed() > passed_before; }))
      << "the stop of the session after the hung ones never ran";
  EXPECT_EQ(app->events_named("streaming-stopped").size(), 1u);
  EXPECT_TRUE(eventually([&] { return captures->all_dropped(); })) << "a capture outlived its session";
  EXPECT_EQ(ctx.states.owner->current(), nullptr);

  // Ordinary blocking work still finds a thread.
  auto ordinary = [] { return 42; };
  auto ran = answer_within(rt::spawn_blocking(std::move(ordinary)), test::kPatience);
  ASSERT_TRUE(ran) << "an ordinary blocking job did not run";
  EXPECT_EQ(*ran, 42);

  hung.release_all();
  EXPECT_TRUE(eventually([&] { return hung.let_go() == kHungSessions; }))
      << hung.let_go() << " of " << kHungSessions << " held stops went on once let go";
}

}  // namespace
}  // namespace tuvra
