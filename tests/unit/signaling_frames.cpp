/*
 * Checks the signalling frames both ways. Outgoing frames serialize as compact JSON with "type"
 * first, and one relay payload serializes to the same text on the signalling and backend
 * connections. Incoming text goes through handle_incoming, which either raises exactly one event
 * on the app or drops the frame; expect_events runs each case on a fresh FakeApp and counts the
 * join work hook, which it installs before the cases and clears after them. The remaining tests
 * cover close and no-pong descriptions and PingSchedule, which decides from the next due time and
 * the last pong whether to ping or give up.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "peer/join_work.hpp"
#include "session/signaling.hpp"
#include "support/fake_app.hpp"
#include "unattended/frames.hpp"

namespace {

using tuvra::Incoming;
using tuvra::Outgoing;
using tuvra::json::Json;

TEST(SignalingFrames, OutgoingIsCompactWithTypeFirst) {
  // After "type" come the frame's own members, in the order shown.
  EXPECT_EQ(tuvra::serialize_outgoing({Outgoing::Register{"sharer"}}).value(),
            R"({"type":"register","role":"sharer"})");
  EXPECT_EQ(tuvra::serialize_outgoing({Outgoing::Confirm{false}}).value(),
            R"({"type":"confirm","accepted":false})");
  Json payload = {{"sdp", "v=0\r\n"}, {"kind", "sdp"}, {"Z", nullptr}};
  // The payload's members come out sorted, "Z" before the lower-case keys, not in the order they
  // were given.
  EXPECT_EQ(tuvra::serialize_outgoing({Outgoing::Relay{payload}}).value(),
            R"({"type":"relay","payload":{"Z":null,"kind":"sdp","sdp":"v=0\r\n"}})");
  // A string that is not valid UTF-8 makes serialization fail instead of producing text.
  EXPECT_FALSE(tuvra::serialize_outgoing({Outgoing::Relay{Json(std::string("\xff"))}}).has_value());
}

// One relay payload has the same text on the signalling and the backend connection.
TEST(SignalingFrames, RelayTextIsTheSameOnBothConnections) {
  Json payload = {{"kind", "ice"}, {"candidate", {{"candidate", "candidate:1"}, {"sdpMLineIndex", 0}}}};
  // Both serializers must give byte-for-byte the same text for one payload.
  EXPECT_EQ(tuvra::serialize_outgoing({Outgoing::Relay{payload}}).value(),
            tuvra::serialize_outgoing_backend_frame({tuvra::OutgoingBackendFrame::Relay{payload}}).value());
}

struct IncomingCase {
  std::string text;
  std::optional<std::string> event;  // nullopt: dropped without an event
  // The event's expected payload; unused when event is nullopt.
  Json payload;
};

// Each text through handle_incoming: the one event it gives, or none.
void expect_events(std::span<const IncomingCase> cases) {
  // A join starts the work ahead of the stream; nothing else does.
  auto joins = std::make_shared<int>(0);
  // The hook is global; the counter is shared with the lambda so the test can read it, and the
  // hook is cleared at the end so later tests run without it.
  tuvra::set_join_work([joins] { ++*joins; });
  for (const auto& c : cases) {
    // A fresh app per case keeps events from earlier cases out of the count.
    tuvra::test::FakeApp app;
    const int joins_before = *joins;
    tuvra::handle_incoming(c.text, app);
    auto events = app.events();
    // Messages show at most 120 characters, since some texts are ten megabytes long.
    std::string what = c.text.substr(0, 120);
    // Join work runs once for a peer-joined event and never otherwise, including for peer-joined
    // frames that are dropped.
    EXPECT_EQ(*joins - joins_before, c.event == "peer-joined" ? 1 : 0) << what;
    if (!c.event) {
      // events.front() is only read when the expectation fails, so an empty list is never indexed.
      EXPECT_TRUE(events.empty()) << what << " gave " << events.front().name;
      continue;
    }
    ASSERT_EQ(events.size(), 1u) << what;
    EXPECT_EQ(events[0].name, *c.event) << what;
    EXPECT_EQ(events[0].payload, c.payload) << what;
  }
  tuvra::set_join_work(nullptr);
}

TEST(SignalingFrames, IncomingFramesBecomeEvents) {
  // expiresInSec must be a non-negative integer without fraction or exponent that fits 64 bits:
  // 18446744073709551615 is accepted and one more is dropped. Extra members, member order and
  // surrounding blanks don't matter; the type is case-sensitive; duplicate keys, trailing text and
  // non-object texts are dropped; an error frame needs both code and message and becomes "code:
  // message"; a peer-joined frame needs ipPrefix, and a missing country becomes null.
  const IncomingCase cases[] = {
      {R"({"type":"code-assigned","code":"123456","expiresInSec":600})",
       "code-assigned",
       {{"code", "123456"}, {"expiresInSec", 600}}},
      {R"( {"expiresInSec":0,"code":"","type":"code-assigned","x":[1]} )"
       "\n",
       "code-assigned",
       {{"code", ""}, {"expiresInSec", 0}}},
      {R"({"type":"code-assigned","code":"c","expiresInSec":18446744073709551615})",
       "code-assigned",
       {{"code", "c"}, {"expiresInSec", 18446744073709551615u}}},
      {R"({"type":"code-assigned","code":"c","expiresInSec":-1})", std::nullopt, {}},
      {R"({"type":"code-assigned","code":"c","expiresInSec":60.5})", std::nullopt, {}},
      {R"({"type":"code-assigned","code":"c","expiresInSec":6e1})", std::nullopt, {}},
      {R"({"type":"code-assigned","code":"c","expiresInSec":18446744073709551616})", std::nullopt, {}},
      {R"({"type":"code-assigned","code":1,"expiresInSec":1})", std::nullopt, {}},
      {R"({"type":"peer-joined","viewerInfo":{"ipPrefix":"203.0.113","country":"TR"}})",
       "peer-joined",
       {{"ipPrefix", "203.0.113"}, {"country", "TR"}}},
      {R"({"type":"peer-joined","viewerInfo":{"ipPrefix":"203.0.113"}})",
       "peer-joined",
       {{"ipPrefix", "203.0.113"}, {"country", nullptr}}},
      {R"({"type":"peer-joined","viewerInfo":{"ipPrefix":"p","country":null}})",
       "peer-joined",
       {{"ipPrefix", "p"}, {"country", nullptr}}},
      {R"({"type":"peer-joined","viewerInfo":{"country":"TR"}})", std::nullopt, {}},
      {R"({"type":"peer-joined","viewerInfo":"p"})", std::nullopt, {}},
      {R"({"type":"peer-joined","viewerInfo":{"ipPrefix":"p","country":5}})", std::nullopt, {}},
      {R"({"type":"relay","payload":null})", "relay", {{"payload", nullptr}}},
      {R"({"type":"relay","payload":{"kind":"bye"}})", "relay", {{"payload", {{"kind", "bye"}}}}},
      {R"({"type":"relay"})", std::nullopt, {}},
      {R"({"type":"error","code":"rate-limit","message":"slow down"})",
       "disconnected",
       {{"reason", "rate-limit: slow down"}}},
      {R"({"type":"error","code":"","message":""})", "disconnected", {{"reason", ": "}}},
      {R"({"type":"error","code":"x"})", std::nullopt, {}},
      {R"({"type":"Relay","payload":1})", std::nullopt, {}},
      {R"({"type":"welcome"})", std::nullopt, {}},
      {R"({"payload":1})", std::nullopt, {}},
      {R"({"type":"relay","type":"relay","payload":1})", std::nullopt, {}},
      {R"({"type":"relay","payload":1,"payload":2})", std::nullopt, {}},
      {R"({"type":"relay","payload":1} {})", std::nullopt, {}},
      {R"({"type":"relay","payload":1}x)", std::nullopt, {}},
      {R"(["relay",1])", std::nullopt, {}},
      {R"("relay")", std::nullopt, {}},
      {"null", std::nullopt, {}},
      {"7", std::nullopt, {}},
      {"", std::nullopt, {}},
  };
  expect_events(cases);
}

// A code longer than a person could read or type drops the frame; the texts
// of an error frame reach the page cut. Lengths count characters, not bytes.
TEST(SignalingFrames, CodesAndErrorTextsOfAnyLength) {
  // Builds count copies of unit, so lengths in characters are known even for multibyte units.
  auto repeat = [](std::string_view unit, std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) text += unit;
    return text;
  };
  auto code_frame = [](const std::string& code) {
    return Json{{"type", "code-assigned"}, {"code", code}, {"expiresInSec", 600}}.dump();
  };
  auto error_frame = [](const std::string& code, const std::string& message) {
    return Json{{"type", "error"}, {"code", code}, {"message", message}}.dump();
  };
  // 10 << 20 is 10,485,760 characters.
  const std::string ten_megabytes = repeat("7", 10 << 20);
  // 255 "ğ" characters, each two bytes in UTF-8, then an ellipsis: the form a 257-character
  // message is expected to take.
  const std::string cut_message = repeat("ğ", 255) + "…";
  // A 32-character code is accepted in ASCII and in two-byte characters alike, and 33 is dropped;
  // a 256-character message passes whole, and code and message are each cut on their own when
  // longer.
  const IncomingCase cases[] = {
      {code_frame(repeat("7", 32)), "code-assigned", {{"code", repeat("7", 32)}, {"expiresInSec", 600}}},
      {code_frame(repeat("ğ", 32)), "code-assigned", {{"code", repeat("ğ", 32)}, {"expiresInSec", 600}}},
      {code_frame(repeat("7", 33)), std::nullopt, {}},
      {code_frame(ten_megabytes), std::nullopt, {}},
      {error_frame("rate-limit", repeat("ğ", 256)),
       "disconnected",
       {{"reason", "rate-limit: " + repeat("ğ", 256)}}},
      {error_frame("rate-limit", repeat("ğ", 257)),
       "disconnected",
       {{"reason", "rate-limit: " + cut_message}}},
      {error_frame(ten_megabytes, ten_megabytes),
       "disconnected",
       {{"reason", repeat("7", 255) + "…: " + repeat("7", 255) + "…"}}},
  };
  expect_events(cases);
}

// The frame's own object is level 1; a payload may nest up to level 127.
TEST(SignalingFrames, NestingDepthLimit) {
  // total_levels counts the frame object too: relay_with_depth(3) gives
  // {"type":"relay","payload":[[]]}.
  auto relay_with_depth = [](int total_levels) {
    std::string payload;
    for (int i = 1; i < total_levels; ++i) payload += "[";
    for (int i = 1; i < total_levels; ++i) payload += "]";
    return R"({"type":"relay","payload":)" + payload + "}";
  };
  tuvra::test::FakeApp app;
  // 127 levels raise a relay event; 128 are dropped, so the same app still holds one event.
  tuvra::handle_incoming(relay_with_depth(127), app);
  EXPECT_EQ(app.events().size(), 1u);
  tuvra::handle_incoming(relay_with_depth(128), app);
  EXPECT_EQ(app.events().size(), 1u);
}

TEST(SignalingFrames, CloseDescriptions) {
  using tuvra::CloseFrame;
  // Formats an optional close frame and describes the result, so the absent frame passes through
  // both functions too.
  auto describe = [](std::optional<CloseFrame> f) {
    return tuvra::describe_close(tuvra::format_close_frame(f));
  };
  EXPECT_EQ(describe(CloseFrame{1000, "bye"}), "close code=1000 reason=bye");
  EXPECT_EQ(describe(CloseFrame{4001, ""}), "close code=4001 reason=");
  EXPECT_EQ(describe(std::nullopt), "close without frame");
}

TEST(SignalingFrames, NoPongReasonInWholeSeconds) {
  using namespace std::chrono;
  EXPECT_EQ(tuvra::no_pong_reason(seconds(120)), "no pong for 120s");
  // Rounded to the nearest second: 90.6 s gives 91 and 0.3 s gives 0.
  EXPECT_EQ(tuvra::no_pong_reason(milliseconds(90600)), "no pong for 91s");
  EXPECT_EQ(tuvra::no_pong_reason(milliseconds(300)), "no pong for 0s");
}

// A silent server: pings at 30, 60 and 90 s, the end at 120 s, also when each
// wake-up comes a little late.
TEST(SignalingFrames, PingScheduleGivesUpOneTickAfterTheLimit) {
  using namespace std::chrono;
  using Clock = tuvra::PingSchedule::Clock;
  // Each wake is added to the due time: none, 0.9 ms and 4 ms late.
  for (microseconds wake : {microseconds(0), microseconds(900), microseconds(4000)}) {
    Clock::time_point start{};
    // Pings every 30 s and gives up after 90 s without a pong; start also serves as the last pong
    // and is never renewed here.
    tuvra::PingSchedule ticks(start, seconds(30), seconds(90));
    std::vector<seconds> pings;
    std::optional<seconds> failed;
    // The ten-ping cap ends the loop should take never fail.
    while (!failed && pings.size() < 10) {
      auto now = ticks.next_due() + wake;
      // The due time is read before take, which moves it to the next tick.
      auto at = duration_cast<seconds>(ticks.next_due() - start);
      // take receives now and the last pong time; true means ping now, false means give up.
      if (ticks.take(now, start)) {
        pings.push_back(at);
      } else {
        failed = at;
      }
    }
    EXPECT_EQ(pings, (std::vector<seconds>{30s, 60s, 90s})) << "wake-up delay " << wake.count() << " us";
    EXPECT_EQ(failed, std::optional<seconds>(120s)) << "wake-up delay " << wake.count() << " us";
  }
}

// A tick taken late is not made up, and the next one is a full interval later;
// a pong resets the limit.
TEST(SignalingFrames, PingScheduleLateTicksAndPongs) {
  using namespace std::chrono;
  using Clock = tuvra::PingSchedule::Clock;
  Clock::time_point start{};
  tuvra::PingSchedule ticks(start, seconds(30), seconds(90));
  // At 75 s the ticks of 30 and 60 s are both late; one ping is sent and the next is due at 75 +
  // 30 = 105 s.
  EXPECT_TRUE(ticks.take(start + seconds(75), start));  // busy for 45 s: one ping, not two
  EXPECT_EQ(ticks.next_due(), start + seconds(105));
  // 105 s since the pong at start exceeds the 90 s limit.
  EXPECT_FALSE(ticks.take(start + seconds(105), start)) << "105 s without a pong is more than 90 s";

  tuvra::PingSchedule answered(start, seconds(30), seconds(90));
  for (int i = 1; i <= 20; ++i) {
    auto due = answered.next_due();
    // A pong 29 s before each tick keeps the silence well under 90 s, so all 20 ticks ping.
    EXPECT_TRUE(answered.take(due, due - seconds(29))) << "tick " << i;
  }
}

}  // namespace
