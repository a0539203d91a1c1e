// ctest-timeout: 180
// A stream start that comes while the WebRTC stack is still being readied for
// the first time waits for it without holding a runtime thread. Its own
// program: the stack is readied once per process. Inside a network namespace
// with only "lo"; the backend address points at a closed port, so no TURN
// credentials come.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <memory>

#include "peer/gst_warm_up.hpp"
#include "session/streaming_session.hpp"
#include "session/teardown.hpp"
#include "support/command_call.hpp"
#include "support/fake_app.hpp"
#include "support/netns_environment.hpp"
#include "support/patience.hpp"

namespace tuvra {
namespace {

using test::eventually;

constexpr std::string_view kNoScreen = "no screen in this test";

// Opened once; whoever waits on it goes on.
struct Gate {
  std::promise<void> promise;
  std::shared_future<void> opened = promise.get_future().share();
  std::atomic<bool> open_called{false};
  void open() {
    if (!open_called.exchange(true)) promise.set_value();
  }
};

// Opens the gates when the test leaves, also on a failed assertion, before
// anything that waits for them is destroyed.
struct OpenOnExit {
  std::vector<std::shared_ptr<Gate>> gates;
  ~OpenOnExit() {
    for (auto& g : gates) g->open();
  }
};

TEST(StackWarmUp, AStartDuringTheFirstInitialisationLeavesTheRuntimeToOtherCommands) {
  ::setenv("TUVRA_BACKEND_WS", "ws://127.0.0.1:9/signal", 1);
  ::setenv("TUVRA_ALLOW_INSECURE", "1", 1);

  // The stack's first initialisation, held until the test lets it go.
  auto init_gate = std::make_shared<Gate>();
  auto init_entered = std::make_shared<std::atomic<bool>>(false);
  auto init_on_runtime = std::make_shared<std::atomic<bool>>(false);
  set_stack_warm_up_work([init_gate, init_entered, init_on_runtime] {
    init_on_runtime->store(rt::on_runtime_thread());
    init_entered->store(true);
    init_gate->opened.wait();
    return warm_up_stack();
  });

  // Every runtime thread but one is busy, so a start that held its thread for
  // the initialisation would leave none for anything else.
  auto busy_gate = std::make_shared<Gate>();
  auto busy = std::make_shared<std::atomic<unsigned>>(0);
  const unsigned occupied = rt::runtime_thread_count() - 1;
  for (unsigned i = 0; i < occupied; ++i) {
    rt::spawn(
        [busy_gate, busy]() -> rt::Task<void> {
          ++*busy;
          busy_gate->opened.wait();
          co_return;
        },
        "occupy");
  }
  ASSERT_TRUE(eventually([&] { return busy->load() == occupied; }));

  auto app = std::make_shared<test::FakeApp>();
  CommandContext ctx{app, make_managed_states()};
  StreamingDeps deps;
  deps.start_capture = [](std::uint32_t) -> rt::Task<std::expected<ScreenCapturer, std::string>> {
    co_return std::unexpected(std::string(kNoScreen));
  };
  deps.peer_options.local_addresses = {"127.0.0.1"};
  deps.peer_options.public_address = []() -> rt::Task<std::optional<IpAddress>> { co_return std::nullopt; };
  auto started =
      std::async(std::launch::async, [&] { return rt::block_on(start_streaming(ctx, 0, "code", deps)); });
  OpenOnExit open_on_exit{{init_gate, busy_gate}};

  ASSERT_TRUE(eventually([&] { return init_entered->load(); })) << "the start never asked for the stack";
  auto other = test::try_call_command(ctx, "unattended_is_active", json::Json::object(), test::kPatience);
  EXPECT_TRUE(other.has_value()) << "no other command answered while the start waited for the stack";
  if (other) {
    ASSERT_TRUE(*other) << other->error();
    EXPECT_EQ(**other, json::Json(false));
  }
  EXPECT_FALSE(init_on_runtime->load()) << "the stack was initialised on a runtime thread";
  EXPECT_EQ(started.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
      << "the start went on before the stack was ready";

  // Once the stack is ready the start goes on: it builds its peer and fails
  // only at the capture, which this test does not have.
  init_gate->open();
  busy_gate->open();
  auto answer = started.get();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), kNoScreen);
  rt::block_on(disconnect_streaming(ctx, false, false));
}

}  // namespace
}  // namespace tuvra
