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
#include "support/patience.hpp"
#include "support/temp_dir.hpp"

namespace {

using tuvra::json::Json;

// Sets a variable (or unsets it, for nullopt) and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

struct Answer {
  std::thread::id thread;
  bool on_runtime_thread = false;
  bool before_dispatch_returned = false;
};

enum class Mode { Sync, Async };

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

  struct Case {
    const char* name;
    Mode mode;
    Json args;
  };
  const Case cases[] = {
      {"open_debug_log", Mode::Sync, Json::object()},
      {"set_debug_logging", Mode::Sync, {{"enabled", false}}},
      {"get_debug_logging", Mode::Sync, Json::object()},
      {"enable_autostart", Mode::Sync, Json::object()},
      {"disable_autostart", Mode::Sync, Json::object()},
      {"is_autostart_enabled", Mode::Sync, Json::object()},
      {"check_for_update", Mode::Async, Json::object()},
      {"start_signaling", Mode::Async, Json::object()},
      {"confirm_peer", Mode::Async, {{"accepted", false}}},
      {"start_streaming", Mode::Async, {{"monitorId", 0}, {"sessionCode", ""}}},
      {"receive_offer", Mode::Async, {{"sdp", "v=0"}}},
      {"receive_ice_candidate", Mode::Async, {{"candidate", "c"}}},
      {"switch_monitor", Mode::Async, {{"monitorId", 0}}},
      {"disconnect_streaming", Mode::Async, Json::object()},
      {"capture_backend_uses_portal", Mode::Sync, Json::object()},
      {"list_monitors", Mode::Sync, Json::object()},
      {"accept_file", Mode::Async, {{"id", "1"}}},
      {"reject_file", Mode::Async, {{"id", "1"}}},
      {"pick_and_send_file", Mode::Async, Json::object()},
      {"unattended_pair", Mode::Async, {{"code", "123456"}, {"alias", "desk"}}},
      {"unattended_unpair", Mode::Async, Json::object()},
      {"unattended_start", Mode::Async, Json::object()},
      {"unattended_stop", Mode::Async, Json::object()},
      {"unattended_is_active", Mode::Async, Json::object()},
      {"unattended_confirm", Mode::Async, {{"confirmId", 1}, {"accepted", false}}},
      {"unattended_set_password", Mode::Async, {{"password", "correct horse"}}},
      {"unattended_is_password_set", Mode::Sync, Json::object()},
      {"unattended_is_paired", Mode::Sync, Json::object()},
      {"unattended_get_mode", Mode::Sync, Json::object()},
      {"unattended_set_mode", Mode::Sync, {{"mode", "adhoc"}}},
      {"unattended_submit_feedback", Mode::Async, {{"category", "bug"}, {"rating", 3}, {"body", "b"}}},
  };
  ASSERT_EQ(std::size(cases), 31u);

  const std::thread::id caller = std::this_thread::get_id();
  for (const auto& c : cases) {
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
    if (c.mode == Mode::Sync) {
      EXPECT_TRUE(seen.before_dispatch_returned) << "a synchronous command answered later";
      EXPECT_EQ(seen.thread, caller) << "a synchronous command answered on another thread";
    } else {
      EXPECT_NE(seen.thread, caller) << "an asynchronous command ran on the calling thread";
      EXPECT_TRUE(seen.on_runtime_thread) << "an asynchronous command answered off the runtime";
    }
  }
}

}  // namespace
