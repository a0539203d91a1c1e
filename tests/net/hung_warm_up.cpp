// ctest-timeout: 240
// The WebRTC stack's first-use set-up stops answering: the start that waits
// for it gives up at its limit, a start while it still hangs is told so at
// once (neither waiting its limit again nor refused as if a stream ran), and
// once the set-up ends the next start builds its peer. Its own program,
// because the set-up runs once per process and this test holds that first
// time. Inside a network namespace with only "lo"; the backend address points
// at a closed port, so no TURN credentials come.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>

#include "peer/gst_warm_up.hpp"
#include "session/stream_start.hpp"
#include "support/closed_backend.hpp"
#include "support/door.hpp"
#include "support/fake_app.hpp"
#include "support/loopback_peer.hpp"
#include "support/netns_environment.hpp"
#include "support/patience.hpp"

namespace tuvra {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kNoScreen = "no screen in this test";

TEST(HungWarmUp, AStartGivesUpAtItsLimitAndLaterOnesAreToldTheTruthUntilTheSetUpEnds) {
  auto door = std::make_shared<test::Door>();
  set_stack_warm_up_work([door] {
    door->wait_here();
    return warm_up_stack();
  });
  StreamingDeps deps;
  deps.peer_options = test::loopback_peer_options();
  deps.peer_options.timings.warm_up_limit = 300ms;
  // The capture comes right after the peer: a start that reaches it built one.
  deps.start_capture = [](std::uint32_t) -> rt::Task<std::expected<ScreenCapturer, std::string>> {
    co_return std::unexpected(std::string(kNoScreen));
  };
  auto app = std::make_shared<test::FakeApp>();
  CommandContext ctx{app, make_managed_states()};
  auto start = [&] { return rt::block_on(start_streaming(ctx, 0, "code", deps)); };
  const std::string not_ready = "the WebRTC stack's set-up has not finished within 300 ms";

  auto first = std::async(std::launch::async, start);
  // Declared after the start: the set-up's thread is let go however the test ends.
  test::HeldDoor held{door};
  ASSERT_EQ(first.wait_for(test::kPatience), std::future_status::ready)
      << "the start waited on the hung set-up past its limit";
  auto failed = first.get();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), not_ready);

  // The set-up still hangs on its one thread, past its limit.
  ASSERT_TRUE(test::eventually([&] { return door->arrived() > 0; })) << "the set-up never began";
  auto again = start();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), not_ready);
  EXPECT_EQ(door->arrived(), 1) << "the set-up ran twice";

  held->open();
  CommandResult next = std::move(again);
  ASSERT_TRUE(test::eventually(
      [&] {
        next = start();
        return next || next.error() != not_ready;
      },
      test::kPatience, 50ms))
      << "the set-up never ended once let go";
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error(), kNoScreen) << "the start after the set-up ended built no peer";
}

}  // namespace
}  // namespace tuvra
