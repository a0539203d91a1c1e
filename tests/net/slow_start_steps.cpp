// ctest-timeout: 240
// A stream start whose slow steps are still running holds no runtime thread:
// another command is answered meanwhile, even with every runtime thread but
// one busy. Its own program, because the WebRTC stack is readied once per
// process and the first case catches that first time. Inside a network
// namespace with only "lo"; the backend address points at a closed port, so
// no TURN credentials come.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <memory>

#include "peer/gst_warm_up.hpp"
#include "session/stream_start.hpp"
#include "session/teardown.hpp"
#include "support/command_call.hpp"
#include "support/door.hpp"
#include "support/fake_app.hpp"
#include "support/loopback_peer.hpp"
#include "support/netns_environment.hpp"
#include "support/patience.hpp"

namespace tuvra {
namespace {

using test::eventually;

constexpr std::string_view kNoScreen = "no screen in this test";
constexpr std::string_view kNoEncoder = "no encoder in this test";

// A slow step of the start: where it ran, and the door it waits at.
struct Step {
  std::shared_ptr<test::Door> door = std::make_shared<test::Door>();
  std::shared_ptr<std::atomic<bool>> on_runtime = std::make_shared<std::atomic<bool>>(false);
  void run() const {
    on_runtime->store(rt::on_runtime_thread());
    door->wait_here();
  }
};

StreamingDeps loopback_deps() {
  StreamingDeps deps;
  deps.peer_options = test::loopback_peer_options();
  return deps;
}

TEST(SlowStartSteps, LeaveTheRuntimeToOtherCommands) {
  ::setenv("TUVRA_BACKEND_WS", "ws://127.0.0.1:9/signal", 1);
  ::setenv("TUVRA_ALLOW_INSECURE", "1", 1);

  struct Case {
    const char* what;
    // Makes the step wait at its door; the start's dependencies.
    std::function<StreamingDeps(const Step&)> arrange;
    // The start's answer once the step goes on: it fails at the first step
    // after, which this test does not have.
    std::string_view error;
  };
  const Case cases[] = {
      // First: the stack is readied once per process.
      {"the WebRTC stack's first initialisation",
       [](const Step& step) {
         set_stack_warm_up_work([step] {
           step.run();
           return warm_up_stack();
         });
         StreamingDeps deps = loopback_deps();
         deps.start_capture = [](std::uint32_t) -> rt::Task<std::expected<ScreenCapturer, std::string>> {
           co_return std::unexpected(std::string(kNoScreen));
         };
         return deps;
       },
       kNoScreen},
      {"the encoder's set-up",
       [](const Step& step) {
         StreamingDeps deps = loopback_deps();
         deps.start_capture = [](std::uint32_t) -> rt::Task<std::expected<ScreenCapturer, std::string>> {
           auto [tx, rx] = rt::channel<CapturedFrame>(4);
           co_return ScreenCapturer{std::move(rx), {}, 64, 48};
         };
         deps.new_encoder = [step](std::uint32_t, std::uint32_t, std::uint32_t) {
           step.run();
           return std::expected<Vp8Encoder, std::string>(std::unexpected(std::string(kNoEncoder)));
         };
         return deps;
       },
       kNoEncoder},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Step step;
    StreamingDeps deps = c.arrange(step);

    auto app = std::make_shared<test::FakeApp>();
    CommandContext ctx{app, make_managed_states()};
    // Declared before the doors, so that on a failure they open before the
    // start's end is awaited.
    std::future<CommandResult> started;
    test::HeldDoor step_door{step.door};

    // Every runtime thread but one is busy, so a start that held its thread
    // for the step would leave none for anything else.
    test::HeldDoor busy;
    const unsigned occupied = rt::runtime_thread_count() - 1;
    for (unsigned i = 0; i < occupied; ++i) {
      rt::spawn(
          [door = busy.shared()]() -> rt::Task<void> {
            door->wait_here();
            co_return;
          },
          "occupy");
    }
    ASSERT_TRUE(eventually([&] { return busy->arrived() == int(occupied); }));

    started =
        std::async(std::launch::async, [&] { return rt::block_on(start_streaming(ctx, 0, "code", deps)); });

    ASSERT_TRUE(eventually([&] { return step_door->arrived() > 0; })) << "the start never reached the step";
    auto other = test::try_call_command(ctx, "unattended_is_active", json::Json::object(), test::kPatience);
    EXPECT_TRUE(other.has_value()) << "no other command answered while the start waited for the step";
    if (other) {
      ASSERT_TRUE(*other) << other->error();
      EXPECT_EQ(**other, json::Json(false));
    }
    EXPECT_FALSE(step.on_runtime->load()) << "the step ran on a runtime thread";
    EXPECT_EQ(started.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
        << "the start went on without the step";

    step_door->open();
    busy->open();
    auto answer = started.get();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), c.error);
    rt::block_on(disconnect_streaming(ctx, false, false));
  }
}

}  // namespace
}  // namespace tuvra
