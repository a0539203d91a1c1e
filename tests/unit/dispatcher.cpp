/*
 * Checks the command dispatcher from outside: which names it knows, the exact texts of
 * argument-decoding errors, that accepted arguments reach the command bodies, the member order of
 * record answers, the debug-log gate, and the page events of disconnecting. Every test goes
 * through the fixture's call, which turns dispatch's callback into a future so that both
 * synchronous and asynchronous answers can be awaited. Environment variables steer bodies into
 * early refusals, such as a refused backend address or no display, so no test touches the network
 * or a real screen.
 */
#include "session/dispatcher.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "log/debug_log.hpp"
#include "session/app_info.hpp"
#include "support/command_call.hpp"
#include "support/fake_app.hpp"
#include "support/page_commands.hpp"
#include "support/scoped_env.hpp"

namespace {

using tuvra::CommandContext;
using tuvra::CommandResult;
using tuvra::json::Json;

// Each test gets a fresh FakeApp and fresh managed states. debug_gate is cleared in both SetUp and
// TearDown, so the logging test's change cannot reach other tests.
class DispatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = std::make_shared<tuvra::test::FakeApp>();
    ctx_ = CommandContext{app_, tuvra::make_managed_states()};
    tuvra::debug_gate.store(0);
  }
  void TearDown() override { tuvra::debug_gate.store(0); }

  // The callback fills a local promise by reference, so call waits for the answer before
  // returning. A missing answer within five seconds is recorded as a failure.
  CommandResult call(std::string_view name, const Json& args) {
    std::promise<CommandResult> answer;
    auto future = answer.get_future();
    tuvra::dispatch(ctx_, name, args, [&answer](CommandResult r) { answer.set_value(std::move(r)); });
    EXPECT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready)
        << "no answer for " << name;
    return future.get();
  }
  // Flattens a result into one string: the error text, or "success: " plus the JSON dump. A
  // successful call then shows as a readable mismatch in an error comparison.
  std::string error_of(std::string_view name, const Json& args) {
    auto r = call(name, args);
    if (r) return "success: " + r->dump();
    return r.error();
  }

  std::shared_ptr<tuvra::test::FakeApp> app_;
  CommandContext ctx_;
};

// Every page command name is known. Near misses by case, one letter, surrounding spaces, an empty
// name or a plugin-style name are unknown, and calling them answers "Command <name> not found".
TEST_F(DispatcherTest, KnowsExactlyTheThirtyOneNames) {
  for (const auto& command : tuvra::test::page_commands())
    EXPECT_TRUE(tuvra::is_command(command.name)) << command.name;
  for (std::string_view unknown : {"Start_signaling", "start_signalin", "start_signaling ",
                                   " get_debug_logging", "GET_DEBUG_LOGGING", "", "plugin:store|get"}) {
    EXPECT_FALSE(tuvra::is_command(unknown)) << unknown;
    EXPECT_EQ(error_of(unknown, Json::object()), "Command " + std::string(unknown) + " not found");
  }
}

TEST_F(DispatcherTest, PageKeysAreDecodedInOrderWithExactTexts) {
  // One error case: the command, its arguments and the whole expected error text.
  struct Case {
    const char* command;
    Json args;
    std::string expected;  // exact error text
  };
  // The error names the first key that fails, in the command's own key order. For example,
  // start_streaming with no keys reports monitorId, and with monitorId 1 alone it reports
  // sessionCode. A null argument value counts as an empty object. 4294967296 is one past the u32
  // maximum and 65536 one past the u16 maximum. -1 and -3 are out of range for unsigned types, 1.5
  // is refused as floating point, and null for a required string is an invalid type, not a missing
  // key.
  const Case cases[] = {
      {"set_debug_logging", Json::object(),
       "invalid args `enabled` for command `set_debug_logging`: command set_debug_logging missing required "
       "key "
       "enabled"},
      {"set_debug_logging",
       {{"enabled", "yes"}},
       "invalid args `enabled` for command `set_debug_logging`: invalid type: string, expected a boolean"},
      {"set_debug_logging", Json(nullptr),
       "invalid args `enabled` for command `set_debug_logging`: command set_debug_logging missing required "
       "key "
       "enabled"},
      {"start_streaming", Json::object(),
       "invalid args `monitorId` for command `start_streaming`: command start_streaming missing required key "
       "monitorId"},
      {"start_streaming",
       {{"monitorId", "1"}, {"sessionCode", "x"}},
       "invalid args `monitorId` for command `start_streaming`: invalid type: string, expected u32"},
      {"start_streaming",
       {{"monitorId", 1}},
       "invalid args `sessionCode` for command `start_streaming`: command start_streaming missing required "
       "key "
       "sessionCode"},
      {"start_streaming",
       {{"monitorId", 4294967296}, {"sessionCode", ""}},
       "invalid args `monitorId` for command `start_streaming`: invalid value: integer out of range, "
       "expected u32"},
      {"receive_ice_candidate",
       {{"candidate", "c"}, {"sdpMlineIndex", 65536}},
       "invalid args `sdpMlineIndex` for command `receive_ice_candidate`: invalid value: integer out of "
       "range, "
       "expected u16"},
      {"receive_ice_candidate",
       {{"candidate", "c"}, {"sdpMlineIndex", -1}},
       "invalid args `sdpMlineIndex` for command `receive_ice_candidate`: invalid value: integer out of "
       "range, "
       "expected u16"},
      {"receive_ice_candidate",
       {{"candidate", "c"}, {"sdpMid", 0}},
       "invalid args `sdpMid` for command `receive_ice_candidate`: invalid type: integer, expected a string"},
      {"unattended_confirm",
       {{"confirmId", 1.5}, {"accepted", true}},
       "invalid args `confirmId` for command `unattended_confirm`: invalid type: floating point, expected "
       "u64"},
      {"unattended_confirm",
       {{"confirmId", 1}},
       "invalid args `accepted` for command `unattended_confirm`: command unattended_confirm missing "
       "required key "
       "accepted"},
      {"disconnect_streaming",
       {{"keepSignaling", "true"}},
       "invalid args `keepSignaling` for command `disconnect_streaming`: invalid type: string, expected a "
       "boolean"},
      {"unattended_submit_feedback",
       {{"category", "x"}, {"rating", -3}, {"body", "b"}},
       "invalid args `rating` for command `unattended_submit_feedback`: invalid value: integer out of range, "
       "expected u32"},
      {"unattended_set_mode",
       {{"mode", nullptr}},
       "invalid args `mode` for command `unattended_set_mode`: invalid type: null, expected a string"},
  };
  // The command and arguments are streamed on failure, so a broken case can be told apart from the
  // others.
  for (const auto& c : cases)
    EXPECT_EQ(error_of(c.command, c.args), c.expected) << c.command << " " << c.args;
}

// Accepted arguments reach the body: its own answer comes back.
TEST_F(DispatcherTest, AcceptedArgumentsReachTheBody) {
  // A backend address the rules refuse ends start_streaming before anything
  // touches the network.
  ::setenv("TUVRA_BACKEND_WS", "ws://127.0.0.1:9/signal", 1);
  ::unsetenv("TUVRA_ALLOW_INSECURE");
  // The answer field holds only the start of the body's text, since the rest may vary.
  struct Case {
    const char* command;
    Json args;
    const char* answer;  // the start of the body's own error text
  };
  // 4294967295 is the u32 maximum, so it passes decoding and start_streaming then stops at the
  // refused backend address. receive_ice_candidate accepts optional keys when they are absent or
  // null, and it ignores an unknown key. 65535 is the u16 maximum. switch_monitor fails because no
  // stream is running.
  const Case cases[] = {
      {"start_streaming",
       {{"monitorId", 4294967295u}, {"sessionCode", ""}},
       "Unsicheres Backend-URL abgelehnt"},
      {"receive_ice_candidate", {{"candidate", "c"}}, "WebRTC peer not initialized"},
      {"receive_ice_candidate",
       {{"candidate", "c"}, {"sdpMid", nullptr}, {"sdpMlineIndex", nullptr}, {"usernameFragment", nullptr}},
       "WebRTC peer not initialized"},
      {"receive_ice_candidate",
       {{"candidate", "c"}, {"sdpMid", "0"}, {"sdpMlineIndex", 65535}, {"extra", 1}},
       "WebRTC peer not initialized"},
      {"switch_monitor", {{"monitorId", 0}}, "kein aktiver Stream"},
  };
  // Only the start of the error is compared, so any text the body appends does not matter.
  for (const auto& c : cases) {
    std::string error = error_of(c.command, c.args);
    EXPECT_TRUE(error.starts_with(c.answer)) << c.command << ": " << error;
  }
  ::unsetenv("TUVRA_BACKEND_WS");
  // An answer for a confirmation that does not exist is no error.
  EXPECT_EQ(call("unattended_confirm", {{"confirmId", 18446744073709551615u}, {"accepted", false}}).value(),
            Json(nullptr));
}

// Records with a fixed member order keep it in the answer, not the sorted order of a generic value.
TEST_F(DispatcherTest, RecordsLeaveInTheirFixedMemberOrder) {
  ::unsetenv("DISPLAY");  // the fallback monitor: the same entry on every machine
  // With DISPLAY unset, list_monitors answers the single fallback entry. The dump keeps id, title,
  // x, y, width and height in record order instead of alphabetical order.
  EXPECT_EQ(call("list_monitors", Json::object()).value().dump(),
            R"([{"id":0,"title":"Primary Display","x":0,"y":0,"width":1920,"height":1080}])");
  // No update is reported: current and latest are both kVersion, through the repeated {0}. Doubled
  // braces in the format string are literal braces.
  EXPECT_EQ(call("check_for_update", Json::object()).value().dump(),
            fmt::format(R"({{"available":false,"current":"{0}","latest":"{0}","download_url":"{1}"}})",
                        tuvra::kVersion, tuvra::kViewerPageUrl));
}

TEST_F(DispatcherTest, LogCommandsAndPortalQuestion) {
  // SetUp cleared the gate, so the first read is false. The set call answers null, and the next
  // read shows the change.
  EXPECT_EQ(call("get_debug_logging", Json::object()).value(), Json(false));
  EXPECT_EQ(call("set_debug_logging", {{"enabled", true}}).value(), Json(nullptr));
  EXPECT_EQ(call("get_debug_logging", Json::object()).value(), Json(true));
  // A refused call leaves the gate as it was.
  EXPECT_FALSE(call("set_debug_logging", Json::object()).has_value());
  EXPECT_EQ(call("get_debug_logging", Json::object()).value(), Json(true));
  // The monitor is always the person's pick in the page, a Wayland desktop's
  // session too: the question's answer does not follow the surroundings.
  tuvra::test::ScopedEnv session_type("XDG_SESSION_TYPE", "wayland");
  tuvra::test::ScopedEnv wayland("WAYLAND_DISPLAY", "wayland-0");
  // Even with both Wayland variables set, the answer stays false.
  EXPECT_EQ(call("capture_backend_uses_portal", Json::object()).value(), Json(false));
}

// Disconnecting with nothing running succeeds with null every time and still sends
// streaming-stopped. The event count expected by wait_for rises each round, so every call must add
// a new event. Without the key, keepSignaling is sent as false. When given, it is echoed as true.
TEST_F(DispatcherTest, DisconnectWithNothingRunningAnswersNullAndTellsThePage) {
  for (int round = 1; round <= 2; ++round) {
    EXPECT_EQ(call("disconnect_streaming", Json::object()).value(), Json(nullptr));
    ASSERT_TRUE(app_->wait_for("streaming-stopped", round));
    EXPECT_EQ(app_->events_named("streaming-stopped").back().payload, Json({{"keepSignaling", false}}));
  }
  EXPECT_EQ(call("disconnect_streaming", {{"keepSignaling", true}}).value(), Json(nullptr));
  ASSERT_TRUE(app_->wait_for("streaming-stopped", 3));
  EXPECT_EQ(app_->events_named("streaming-stopped").back().payload, Json({{"keepSignaling", true}}));
}

}  // namespace
