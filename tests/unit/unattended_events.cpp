// ctest-timeout: 300
// The event task of an unattended session, fed by hand in place of the
// backend connection: page events, password checks with the lockout and the
// confirmation, TURN hand-over, and the release of the session at its end.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <thread>

#include "peer/join_work.hpp"
#include "session/outbound.hpp"
#include "session/signaling.hpp"
#include "session/turn_config.hpp"
#include "support/debug_log_capture.hpp"
#include "support/fake_app.hpp"
#include "support/patience.hpp"
#include "support/temp_dir.hpp"
#include "unattended/events.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tuvra::HeartbeatEvent;
using tuvra::HeartbeatOutbound;
using tuvra::json::Json;

using tuvra::test::eventually;
using tuvra::test::kPatience;

constexpr const char* kPassword = "richtig-123";

std::string text_of(const HeartbeatOutbound& item) {
  if (std::holds_alternative<HeartbeatOutbound::Stop>(item.item)) return "<stop>";
  return tuvra::serialize_outgoing_backend_frame(std::get<HeartbeatOutbound::Frame>(item.item).frame).value();
}

// The password file is hashed once for the whole suite (64 MiB, a fraction of a second).
class UnattendedEventsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    temp_ = new tuvra::test::TempDir();
    dir_ = temp_->path();
    ASSERT_TRUE(tuvra::set_device_password(kPassword, dir_ / "device_password.phc").has_value());
  }
  static void TearDownTestSuite() {
    delete temp_;
    temp_ = nullptr;
  }

  void SetUp() override { start_session(); }

  // A fresh state, page and event task, as after a start; the session before,
  // if any, is left to end on its closed queue.
  void start_session() {
    tuvra::UnattendedTimings timings;
    timings.confirm_timeout = confirm_timeout_;
    timings.clock = [this] { return now_; };
    state_ = tuvra::new_unattended_state(timings);
    app_ = std::make_shared<tuvra::test::FakeApp>(dir_);
    outbound_ = std::make_shared<tuvra::OutboundSinkState>();
    auto [out_tx, out_rx] = rt::channel<HeartbeatOutbound>(16);
    auto [ev_tx, ev_rx] = rt::channel<HeartbeatEvent>(64);
    sender_.emplace(out_tx);
    outbound_rx_.emplace(std::move(out_rx));
    events_.emplace(std::move(ev_tx));
    // The session slot and the sink belong to this session, as after a start.
    *state_.session->lock_blocking() = out_tx;
    *outbound_->lock_blocking() =
        std::make_shared<tuvra::OutboundSink>(tuvra::OutboundSink::Unattended{out_tx});
    rt::spawn(tuvra::unattended_event_task(app_, dir_ / "device_password.phc", std::move(ev_rx), out_tx,
                                           state_, outbound_));
  }

  void push(HeartbeatEvent event) { ASSERT_TRUE(rt::block_on(events_->send(std::move(event))).has_value()); }

  // The next item the event task queued for the backend, or "" after the limit.
  std::string next_frame(std::chrono::milliseconds limit = kPatience) {
    auto item = outbound_rx_->recv_blocking_for(limit);
    return item ? text_of(*item) : std::string();
  }
  std::vector<Json> unattended_events() const {
    std::vector<Json> out;
    for (auto& e : app_->events_named("unattended-event")) out.push_back(e.payload);
    return out;
  }
  // The payloads as the page receives them, members in their written order.
  std::vector<std::string> unattended_texts() const {
    std::vector<std::string> out;
    for (auto& e : app_->events_named("unattended-event")) out.push_back(e.text);
    return out;
  }
  bool wait_events(std::size_t n) { return app_->wait_for("unattended-event", n); }
  // A marker event that has passed the task proves every earlier event was
  // handled; each marker is its own, so events still on their way when it is
  // sent do not stand for it.
  void settle() {
    Json marker = {{"kind", "relay"}, {"payload", "settle-" + std::to_string(++markers_)}};
    push({HeartbeatEvent::Relay{marker["payload"]}});
    ASSERT_TRUE(eventually([&] {
      auto events = unattended_events();
      return std::find(events.begin(), events.end(), marker) != events.end();
    }));
  }
  std::size_t joins_on_page() const {
    std::size_t n = 0;
    for (const auto& e : unattended_events()) n += e.value("kind", "") == "peer-joined";
    return n;
  }
  HeartbeatEvent check(std::string attempt, bool auto_accept, std::optional<std::uint64_t> id) {
    return {HeartbeatEvent::PwCheck{std::move(attempt), auto_accept, id}};
  }

  int markers_ = 0;
  static inline tuvra::test::TempDir* temp_ = nullptr;
  static inline fs::path dir_;
  // Nobody's answer expires within a test unless the test asks for it; a
  // short time-out would also expire one the test is about to answer.
  rt::Duration confirm_timeout_ = std::chrono::minutes(10);
  tuvra::MonotonicTime now_ = tuvra::MonotonicTime() + std::chrono::hours(10);
  tuvra::UnattendedState state_;
  std::shared_ptr<tuvra::OutboundSinkState> outbound_;
  std::shared_ptr<tuvra::test::FakeApp> app_;
  std::optional<rt::Sender<HeartbeatOutbound>> sender_;
  std::optional<rt::Receiver<HeartbeatOutbound>> outbound_rx_;
  std::optional<rt::Sender<HeartbeatEvent>> events_;
};

TEST_F(UnattendedEventsTest, ConnectionEventsBecomePageEvents) {
  tuvra::test::DebugLogCapture log;
  auto joins = std::make_shared<std::atomic<int>>(0);
  tuvra::set_join_work([joins] { ++*joins; });
  push({HeartbeatEvent::Connected{"dev-42"}});
  push(check(kPassword, true, 1));
  ASSERT_EQ(next_frame(), R"({"type":"pw-check-result","attemptId":1,"result":"ok"})");
  push({HeartbeatEvent::PeerJoined{}});
  // A viewer's candidate as the backend relays it, members in the viewer's order.
  auto candidate = tuvra::json::parse(
      R"({"kind":"ice","candidate":{"usernameFragment":null,"sdpMid":"0","sdpMLineIndex":0,"candidate":"c"}})");
  ASSERT_TRUE(candidate);
  push({HeartbeatEvent::Relay{*candidate}});
  push({HeartbeatEvent::Relay{Json(nullptr)}});
  push({HeartbeatEvent::Disconnected{"socket EOF"}});
  push({HeartbeatEvent::Reconnecting{1500ms + 999us, 3}});
  ASSERT_TRUE(wait_events(6));
  // "kind" leads the fixed records, then "deviceId"; the relayed value and the
  // reconnecting report are generic values, written with their members sorted.
  const std::vector<std::string> expected = {
      R"({"kind":"connected","deviceId":"dev-42"})",
      R"({"kind":"peer-joined"})",
      R"({"kind":"relay","payload":{"candidate":{"candidate":"c","sdpMLineIndex":0,"sdpMid":"0",)"
      R"("usernameFragment":null},"kind":"ice"}})",
      R"({"kind":"relay","payload":null})",
      R"({"kind":"disconnected"})",  // the reason stays out of the page
      R"({"after_ms":1500,"attempt":3,"kind":"reconnecting"})",
  };
  EXPECT_EQ(unattended_texts(), expected);
  EXPECT_EQ(joins->load(), 1) << "the technician's join starts the work ahead of the stream";
  tuvra::set_join_work(nullptr);
  EXPECT_TRUE(log.has_line("[heartbeat] disconnected: socket EOF")) << log.text();
}

TEST_F(UnattendedEventsTest, PasswordChecksAreAnsweredToTheBackend) {
  push(check(kPassword, true, 42));
  EXPECT_EQ(next_frame(), R"({"type":"pw-check-result","attemptId":42,"result":"ok"})");
  push(check("falsch-123", true, std::nullopt));
  EXPECT_EQ(next_frame(), R"({"type":"pw-check-result","result":"fail"})");
  settle();
  EXPECT_EQ(unattended_events().size(), 1u) << "an automatic acceptance and a failure show nothing";
  EXPECT_EQ(app_->shown(), 0);
  EXPECT_EQ(state_.lockout->lock_blocking()->failures.size(), 1u);
}

// Confirmations nobody answers expire after a second.
class UnattendedConfirmTimeoutTest : public UnattendedEventsTest {
 protected:
  UnattendedConfirmTimeoutTest() { confirm_timeout_ = 1s; }
};

TEST_F(UnattendedEventsTest, ConfirmationAcceptedOrDeclined) {
  // Accepted.
  push(check(kPassword, false, 1));
  ASSERT_TRUE(wait_events(1));
  EXPECT_EQ(unattended_texts()[0], R"({"kind":"needs-confirm","confirmId":1})");
  EXPECT_EQ(app_->shown(), 1) << "the window comes to the front before the question";
  rt::block_on(tuvra::unattended_confirm(state_, 1, true));
  EXPECT_EQ(next_frame(), R"({"type":"pw-check-result","attemptId":1,"result":"ok"})");
  rt::block_on(tuvra::unattended_confirm(state_, 1, false));
  EXPECT_EQ(next_frame(500ms), "") << "a second answer for the same id does nothing";

  // Declined.
  push(check(kPassword, false, 2));
  ASSERT_TRUE(wait_events(2));
  EXPECT_EQ(unattended_texts()[1], R"({"kind":"needs-confirm","confirmId":2})");
  rt::block_on(tuvra::unattended_confirm(state_, 2, false));
  EXPECT_EQ(next_frame(), R"({"type":"pw-check-result","attemptId":2,"result":"rejected"})");
}

TEST_F(UnattendedConfirmTimeoutTest, UnansweredConfirmationExpiresThenIsRejected) {
  push(check(kPassword, false, 3));
  ASSERT_TRUE(wait_events(2));
  EXPECT_EQ(unattended_texts(), (std::vector<std::string>{R"({"kind":"needs-confirm","confirmId":1})",
                                                          R"({"kind":"confirm-expired","confirmId":1})"}));
  EXPECT_EQ(next_frame(), R"({"type":"pw-check-result","attemptId":3,"result":"rejected"})");
  EXPECT_TRUE(state_.pending_confirms->lock_blocking()->empty());
}

TEST_F(UnattendedEventsTest, NewCheckOrByeWithdrawsThePendingConfirmation) {
  push(check(kPassword, false, 10));
  ASSERT_TRUE(wait_events(1));
  push(check("falsch-123", false, 11));
  EXPECT_EQ(next_frame(), R"({"type":"pw-check-result","attemptId":11,"result":"fail"})")
      << "the withdrawn check gets no answer of its own";
  ASSERT_TRUE(wait_events(2));
  EXPECT_EQ(unattended_events()[1], Json({{"kind", "confirm-expired"}, {"confirmId", 1}}));

  push(check(kPassword, false, 12));
  ASSERT_TRUE(wait_events(3));
  push({HeartbeatEvent::Relay{Json{{"kind", "bye"}}}});
  ASSERT_TRUE(wait_events(5));
  auto events = unattended_events();
  EXPECT_EQ(events[2], Json({{"kind", "needs-confirm"}, {"confirmId", 2}}));
  // Withdrawn first (the time-out task reports it), and the bye is still passed on.
  std::vector<Json> tail = {events[3], events[4]};
  EXPECT_NE(std::find(tail.begin(), tail.end(), Json({{"kind", "confirm-expired"}, {"confirmId", 2}})),
            tail.end());
  EXPECT_NE(std::find(tail.begin(), tail.end(), Json({{"kind", "relay"}, {"payload", {{"kind", "bye"}}}})),
            tail.end());
  EXPECT_EQ(next_frame(500ms), "");
  // A relay whose kind is not the text "bye" leaves confirmations alone.
  push(check(kPassword, false, 13));
  ASSERT_TRUE(wait_events(6));
  push({HeartbeatEvent::Relay{Json{{"kind", 5}}}});
  push({HeartbeatEvent::Relay{Json::array({"bye"})}});
  ASSERT_TRUE(wait_events(8));
  EXPECT_EQ(state_.pending_confirms->lock_blocking()->size(), 1u);
}

TEST_F(UnattendedEventsTest, LockoutRefusesWithoutReadingThePassword) {
  {
    auto lockout = state_.lockout->lock_blocking();
    lockout->locked_until = now_ + 3600s;
  }
  push(check(kPassword, true, 5));
  ASSERT_TRUE(wait_events(1));
  EXPECT_EQ(unattended_events()[0], Json({{"kind", "locked-out"}}));
  EXPECT_EQ(next_frame(500ms), "") << "a locked device sends the backend no answer";

  now_ += 3600s;
  push(check(kPassword, true, 6));
  EXPECT_EQ(next_frame(), R"({"type":"pw-check-result","attemptId":6,"result":"ok"})")
      << "after the hour the password is checked again";
}

// What the backend sends, the person does and the device's stream does before
// a technician's join, and whether the join reaches the page (which starts the
// stream on it) and starts the join work. Only this device's "ok" to the
// latest check on the current connection lets a join through, and only for
// the stream it was given for and rejoins while that runs or shortly after.
TEST_F(UnattendedEventsTest, AJoinPassesOnlyUnderThisDevicesOkOnThisConnection) {
  enum class Step {
    Ok,            // the right password, accepted without the person
    Fail,          // a wrong password
    Ask,           // the right password, the person is asked
    Accept,        // the person accepts the last question
    Decline,       // the person declines it
    TimeOut,       // nobody answers it in time
    Bye,           // the viewer's relayed bye
    Lost,          // the backend connection is lost
    Hello,         // the backend's greeting on the current connection
    LockOut,       // the local lockout engages
    StreamStarts,  // the session publishes a stream
    StreamEnds,    // the session takes its stream down
    Wait,          // the clock passes the rejoin window and a second more
    MostOfIt,      // the clock passes all but ten seconds of the rejoin window
    Join,          // the backend's "peer-joined"
  };
  using enum Step;
  struct Case {
    const char* name;
    std::vector<Step> steps;
    bool last_join_passes;
    bool short_confirmation = false;
  };
  const std::vector<Case> cases = {
      {"peer-joined alone", {Join}, false},
      {"after a connection with no check", {Lost, Hello, Join}, false},
      {"ok", {Ok, Join}, true},
      {"accepted by the person", {Ask, Accept, Join}, true},
      {"ok, bye, rejoin", {Ok, Join, Bye, Join}, true},
      {"ok, bye, rejoin twice", {Ok, Join, Bye, Join, Bye, Join}, true},
      {"ok, bye, rejoin after the window", {Ok, Join, Bye, Wait, Join}, false},
      {"rejoin while the stream runs, long after the join", {Ok, Join, StreamStarts, Wait, Join}, true},
      {"the stream of a rejoin runs on",
       {Ok, Join, StreamStarts, Join, StreamEnds, StreamStarts, Wait, Join},
       true},
      {"rejoin after the window of the stream's local end",
       {Ok, Join, StreamStarts, StreamEnds, Wait, Join},
       false},
      {"the join's stream never started", {Ok, Join, Wait, Join}, false},
      {"an ok nobody used within the window", {Ok, Wait, Join}, false},
      {"joins whose streams never start keep no window open",
       {Ok, Join, MostOfIt, Join, MostOfIt, Join},
       false},
      {"a stream's end opens the window anew",
       {Ok, Join, MostOfIt, StreamStarts, StreamEnds, MostOfIt, Join},
       true},
      {"a grant past its window stays ended when a stream runs again",
       {Ok, Join, StreamStarts, StreamEnds, Wait, Join, StreamStarts, Join},
       false},
      {"a stream already running at the ok runs on past the window", {StreamStarts, Ok, Wait, Join}, false},
      {"a stream already running at the ok ends long after it",
       {StreamStarts, Ok, Wait, Wait, StreamEnds, Join},
       false},
      {"the join's own stream after one that ran at the ok",
       {StreamStarts, Ok, Join, StreamEnds, StreamStarts, Wait, Join},
       true},
      {"a new ok after the window", {Ok, Join, Bye, Wait, Ok, Join}, true},
      {"ok before the greeting", {Ok, Hello, Join}, true},
      {"asked before a new connection's greeting, accepted after it", {Lost, Ask, Hello, Accept, Join}, true},
      {"wrong password", {Fail, Join}, false},
      {"declined by the person", {Ask, Decline, Join}, false},
      {"confirmation timed out", {Ask, TimeOut, Join}, false, true},
      {"ok, then a wrong password", {Ok, Join, Fail, Join}, false},
      {"ok, then a declined check", {Ok, Ask, Decline, Join}, false},
      {"ok, then a timed-out check", {Ok, Ask, TimeOut, Join}, false, true},
      {"ok, then a check still waiting for the person", {Ok, Ask, Join}, false},
      {"wrong, then ok", {Fail, Ok, Join}, true},
      {"ok, then a new connection", {Ok, Join, Lost, Hello, Join}, false},
      {"accepted after the connection it came on ended", {Ask, Lost, Hello, Accept, Join}, false},
      {"ok, then the lockout", {Ok, Join, LockOut, Join}, false},
  };
  tuvra::test::DebugLogCapture log;
  auto work = std::make_shared<std::atomic<int>>(0);
  tuvra::set_join_work([work] { ++*work; });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    confirm_timeout_ = c.short_confirmation ? std::chrono::milliseconds(300) : std::chrono::minutes(10);
    start_session();
    *work = 0;
    log.clear();
    std::uint64_t attempt = 0;
    std::optional<std::uint64_t> asked, asked_attempt;
    auto result = [](std::uint64_t id, std::string_view outcome) {
      return fmt::format(R"({{"type":"pw-check-result","attemptId":{},"result":"{}"}})", id, outcome);
    };
    bool passed = false;
    for (Step step : c.steps) {
      switch (step) {
        case Ok:
          push(check(kPassword, true, ++attempt));
          ASSERT_EQ(next_frame(), result(attempt, "ok"));
          break;
        case Fail:
          push(check("falsch-123", true, ++attempt));
          ASSERT_EQ(next_frame(), result(attempt, "fail"));
          break;
        case Ask: {
          std::size_t before = unattended_events().size();
          push(check(kPassword, false, ++attempt));
          ASSERT_TRUE(wait_events(before + 1));
          auto question = unattended_events()[before];
          ASSERT_EQ(question.value("kind", ""), "needs-confirm");
          asked = question["confirmId"].get<std::uint64_t>();
          asked_attempt = attempt;
          break;
        }
        case Accept:
          rt::block_on(tuvra::unattended_confirm(state_, asked.value(), true));
          ASSERT_EQ(next_frame(), result(asked_attempt.value(), "ok"));
          break;
        case Decline:
          rt::block_on(tuvra::unattended_confirm(state_, asked.value(), false));
          ASSERT_EQ(next_frame(), result(asked_attempt.value(), "rejected"));
          break;
        case TimeOut:
          ASSERT_EQ(next_frame(), result(asked_attempt.value(), "rejected"));
          break;
        case Bye:
          push({HeartbeatEvent::Relay{Json{{"kind", "bye"}}}});
          settle();
          break;
        case Lost:
          push({HeartbeatEvent::Disconnected{"socket EOF"}});
          push({HeartbeatEvent::Reconnecting{10ms, 1}});
          settle();
          break;
        case Hello:
          push({HeartbeatEvent::Connected{"dev-42"}});
          settle();
          break;
        case LockOut:
          state_.lockout->lock_blocking()->locked_until = now_ + tuvra::kLockoutDuration;
          break;
        case StreamStarts:
          tuvra::note_stream_started(state_);
          break;
        case StreamEnds:
          tuvra::note_stream_ended(state_);
          break;
        case Wait:
          now_ += tuvra::kRejoinWindow + 1s;
          break;
        case MostOfIt:
          now_ += tuvra::kRejoinWindow - 10s;
          break;
        case Join: {
          std::size_t before = joins_on_page();
          push({HeartbeatEvent::PeerJoined{}});
          settle();
          passed = joins_on_page() > before;
          break;
        }
      }
    }
    EXPECT_EQ(passed, c.last_join_passes) << ::testing::PrintToString(unattended_texts());
    EXPECT_EQ(static_cast<std::size_t>(work->load()), joins_on_page())
        << "the join work starts with every join passed on, and with no other";
    if (!c.last_join_passes) {
      EXPECT_NE(log.text().find("[WARN] tuvra_sharer::unattended: [unattended] peer-joined refused: "),
                std::string::npos)
          << log.text();
    }
  }
  tuvra::set_join_work(nullptr);
}

TEST_F(UnattendedEventsTest, TurnCredentialsReachTheWaitingRequest) {
  tuvra::TurnCredentials credentials{{"turn:relay.example:3478"}, "user", "secret", 600};
  // No waiting request: dropped without a trace.
  push({HeartbeatEvent::TurnCredentials{credentials}});
  settle();
  EXPECT_EQ(unattended_events().size(), 1u);

  auto request = std::async(std::launch::async, [&] {
    return rt::block_on(tuvra::request_turn_over_heartbeat(*sender_, state_.turn_waiter, {kPatience}));
  });
  EXPECT_EQ(next_frame(), R"({"type":"turn-credentials-request"})");
  push({HeartbeatEvent::TurnCredentials{credentials}});
  auto servers = request.get();
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_EQ(servers[0].urls, std::vector<std::string>{"turn:relay.example:3478"});
  EXPECT_EQ(servers[0].credential, "secret");
  EXPECT_FALSE(state_.turn_waiter->lock_blocking()->has_value());
}

TEST_F(UnattendedEventsTest, RevokedEndsTheSessionAndReleasesItsSlot) {
  push({HeartbeatEvent::Revoked{}});
  ASSERT_TRUE(wait_events(1));
  EXPECT_EQ(unattended_events()[0], Json({{"kind", "revoked"}}));
  EXPECT_TRUE(eventually([&] { return !rt::block_on(tuvra::unattended_is_active(state_)); }));
  EXPECT_EQ(*outbound_->lock_blocking(), nullptr);
  (void)events_->try_send({HeartbeatEvent::Relay{Json(nullptr)}});
  EXPECT_FALSE(app_->wait_for("unattended-event", 2, 300ms)) << "nothing after revoked is handled";
}

TEST_F(UnattendedEventsTest, ClosedQueueReleasesOnlyWhatIsStillItsOwn) {
  // A newer session has taken the slot meanwhile; the sink is still the ended one's.
  auto [newer_tx, newer_rx] = rt::channel<HeartbeatOutbound>(16);
  *state_.session->lock_blocking() = newer_tx;
  events_.reset();
  EXPECT_TRUE(eventually([&] { return *outbound_->lock_blocking() == nullptr; }))
      << "the ended session's own sink is cleared";
  EXPECT_TRUE(rt::block_on(tuvra::unattended_is_active(state_))) << "the newer session keeps its slot";
  EXPECT_TRUE(unattended_events().empty()) << "a closed queue ends the task without a page event";
}

TEST_F(UnattendedEventsTest, StopQueuesStopAndClearsOnlyItsOwnSink) {
  auto [adhoc_tx, adhoc_rx] = rt::channel<tuvra::Outgoing>(16);
  *outbound_->lock_blocking() = std::make_shared<tuvra::OutboundSink>(tuvra::OutboundSink::Adhoc{adhoc_tx});
  rt::block_on(tuvra::unattended_stop(state_, outbound_));
  EXPECT_EQ(next_frame(), "<stop>");
  EXPECT_FALSE(rt::block_on(tuvra::unattended_is_active(state_)));
  ASSERT_NE(*outbound_->lock_blocking(), nullptr);
  EXPECT_NE((*outbound_->lock_blocking())->adhoc(), nullptr) << "an ad-hoc sink set meanwhile stays";

  // Stopping again finds no session and queues nothing.
  rt::block_on(tuvra::unattended_stop(state_, outbound_));
  EXPECT_EQ(next_frame(300ms), "");
}

TEST_F(UnattendedEventsTest, StopClearsTheSessionsOwnSink) {
  rt::block_on(tuvra::unattended_stop(state_, outbound_));
  EXPECT_EQ(next_frame(), "<stop>");
  EXPECT_EQ(*outbound_->lock_blocking(), nullptr);
}

}  // namespace
