// Where each command runs. A synchronous command answers on the calling (main)
// thread before dispatch returns; an asynchronous one answers from a runtime
// thread, so a network request or a password hash never holds the main thread.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "log/debug_log.hpp"
#include "rt/runtime.hpp"
#include "session/dispatcher.hpp"
#include "support/fake_app.hpp"
#include "support/page_commands.hpp"
#include "support/patience.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace {

using tuvra::json::Json;

using tuvra::test::ScopedEnv;

struct Answer {
  std::thread::id thread;
  bool on_runtime_thread = false;
  bool before_dispatch_returned = false;
};

TEST(DispatcherModes, EachCommandAnswersOnTheThreadOfItsMode) {
  // Every body below ends early and touches only this folder: no data
  // folder in the fake handle, a backend address the rules refuse, no display.
  tuvra::test::TempDir dir("tuvra-modes");
  ScopedEnv tmp("TMPDIR", dir.path().string());
  ScopedEnv config("XDG_CONFIG_HOME", (dir.path() / "config").string());
  ScopedEnv display("DISPLAY", std::nullopt);
  ScopedEnv backend("TUVRA_BACKEND_WS", "ws://127.0.0.1:9/signal");
  ScopedEnv insecure("TUVRA_ALLOW_INSECURE", std::nullopt);
  tuvra::debug_gate.store(0);

  auto app = std::make_shared<tuvra::test::FakeApp>();
  tuvra::CommandContext ctx{app, tuvra::make_managed_states()};

  const std::thread::id caller = std::this_thread::get_id();
  for (const auto& c : tuvra::test::page_commands()) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(tuvra::is_command(c.name));
    auto answer = std::make_shared<std::promise<Answer>>();
    auto answered = answer->get_future();
    auto returned = std::make_shared<std::atomic<bool>>(false);
    tuvra::dispatch(ctx, c.name, c.args, [answer, returned](tuvra::CommandResult) {
      answer->set_value({std::this_thread::get_id(), rt::on_runtime_thread(), !returned->load()});
    });
    returned->store(true);
    ASSERT_EQ(answered.wait_for(tuvra::test::kPatience), std::future_status::ready) << "no answer";
    const Answer seen = answered.get();
    if (c.mode == tuvra::test::CommandMode::Sync) {
      EXPECT_TRUE(seen.before_dispatch_returned) << "a synchronous command answered later";
      EXPECT_EQ(seen.thread, caller) << "a synchronous command answered on another thread";
    } else {
      EXPECT_NE(seen.thread, caller) << "an asynchronous command ran on the calling thread";
      EXPECT_TRUE(seen.on_runtime_thread) << "an asynchronous command answered off the runtime";
    }
  }
}

}  // namespace
