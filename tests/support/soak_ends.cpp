/*
 * Carries out each way a soak session ends and checks what the end leaves behind. An end begins a
 * disconnect through the driver, and teardown_answered waits up to the hang limit for its answer,
 * keeping the slowest time on the session. Once it has answered, settled polls until no stream
 * state, capture thread or encoder thread is left, then requires exactly one new
 * "streaming-stopped". Ends that keep the code pass keepSignaling, which also stops settled from
 * requiring the signalling sender to be gone. Each end sets run_.link for the next session.
 */
#include "support/soak_ends.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "session/states.hpp"
#include "support/patience.hpp"
#include "support/thread_census.hpp"

namespace tuvra::test::soak {
namespace {

using json::Json;
using namespace std::chrono_literals;

// A canned join of a new viewer, sent over the driver's signalling link while the page waits out
// its grace.
constexpr std::string_view kPeerJoined =
    R"({"type":"peer-joined","viewerInfo":{"ipPrefix":"10.77.0","country":"DE"}})";
// The program's watchdog reports "disconnected" 5 s after the viewer's RTCP stopped.
constexpr auto kVanishLimit = 20s;

// Disconnect arguments that keep the signalling session and its code for the next viewer.
Json keep_signaling() { return Json{{"keepSignaling", true}}; }

// Which part of a stream is still there; empty when none.
std::string stream_left(const ManagedStates& s, bool keep_signaling) {
  // A kept signalling session still has its sender, so that sender counts as left over only on a
  // full stop. The result reads like "StreamSession, SignalingState".
  std::vector<std::string> left;
  if (s.owner->current()) left.push_back("StreamSession");
  if (!keep_signaling) {
    std::lock_guard lock(s.signaling->mutex);
    if (s.signaling->sender) left.push_back("SignalingState");
  }
  std::string text;
  for (const auto& l : left) text += (text.empty() ? "" : ", ") + l;
  return text;
}

}  // namespace

void Ends::person_ends(SoakSession& s) {
  // Without keepSignaling the disconnect is a full stop, and settled also checks that the
  // signalling is gone.
  teardown(s, Json::object());
  (void)d_.eval("viewer.stop()");
  run_.link = Link::None;
}

void Ends::viewer_says_bye(SoakSession& s) {
  // A bye that never reached the page falls back to the person's full end, so the session still
  // ends and the next one needs a new code.
  if (!bye_reaches_page(s)) return person_ends(s);
  teardown(s, keep_signaling());
  (void)d_.eval("viewer.stop()");
  run_.link = Link::Open;
}

bool Ends::bye_reaches_page(SoakSession& s) {
  // Counted before the bye is sent, so only a newly relayed bye satisfies the wait.
  const std::size_t byes = run_.relayed_byes();
  d_.viewer_says_bye();
  if (eventually([&] { return run_.relayed_byes() > byes; }, kRelayLimit, 5ms)) return true;
  fault(s, SoakFailure::Harness, "the viewer's bye did not reach the page");
  return false;
}

void Ends::bye_then_start_at_once(SoakSession& s) {
  // Turns alternate: the first, third and later odd ends draw 500 to 2500 ms, the others 5500 to
  // 7000 ms. The summary sorts each by the teardown's controller drop limit.
  s.slowed_release_ms = at_once_ends_++ % 2 == 0 ? run_.random_ms(500, 2500) : run_.random_ms(5500, 7000);
  // Slowed before the bye, so the teardown it starts meets a slow controller.
  rig_.slow_release_of_current_controllers(std::chrono::milliseconds(s.slowed_release_ms));
  if (!bye_reaches_page(s)) return person_ends(s);
  const std::size_t stopped = run_.events("streaming-stopped");
  const auto t0 = Clock::now();
  PendingCall teardown = d_.begin_disconnect(keep_signaling());
  // The next session's start goes out right behind the disconnect, without waiting for it; the
  // Context carries the call and its start time to that session.
  run_.pending_start = d_.begin_start_streaming(start_monitor(s.number + 1));
  run_.pending_start_at = Clock::now();
  (void)d_.eval("viewer.stop()");
  run_.link = Link::Open;
  // The next session is publishing meanwhile: only the old one's answer
  // and its "streaming-stopped" are this session's to check.
  if (!teardown_answered(s, keep_signaling(), teardown, t0)) return;
  // settled is not called here: the new session's state and threads would read as leftovers of
  // this one.
  const auto n = run_.events("streaming-stopped") - stopped;
  if (n != 1) fault(s, SoakFailure::StoppedNotOnce, fmt::format("{} times", n));
}

void Ends::switch_during_stop(SoakSession& s) {
  const std::size_t stopped = run_.events("streaming-stopped");
  // 1 - monitor flips between monitors 0 and 1.
  const Json to{{"monitorId", 1 - run_.monitor}};
  // Even turns begin the switch before the disconnect, odd turns after it.
  const bool switch_first = switch_stops_++ % 2 == 0;
  const auto t0 = Clock::now();
  PendingCall switched, teardown;
  if (switch_first) switched = d_.begin_call("switch_monitor", to);
  teardown = d_.begin_disconnect(Json::object());
  if (!switch_first) switched = d_.begin_call("switch_monitor", to);
  // The teardown is waited first; the switch then gets its own limit.
  const bool answered = teardown_answered(s, Json::object(), teardown, t0);
  if (!switched.wait(kSwitchLimit)) {
    fault(s, SoakFailure::SwitchFailed,
          fmt::format("switch_monitor {} the stop did not answer within {} s",
                      switch_first ? "before" : "after", kSwitchLimit.count()));
  }
  if (answered) settled(s, stopped, false);
  (void)d_.eval("viewer.stop()");
  run_.link = Link::None;
}

void Ends::vanish_and_rejoin(SoakSession& s) {
  // Only ice-state events after this count are examined, so states from earlier sessions cannot
  // satisfy the wait.
  const std::size_t seen = run_.events("ice-state");
  (void)d_.eval("viewer.stop()");
  std::string state;
  const bool noticed = eventually(
      [&] {
        auto states = d_.app().events_named("ice-state");
        for (std::size_t i = seen; i < states.size(); ++i) {
          const auto& text = states[i].payload;
          if (text == "disconnected" || text == "failed" || text == "closed") {
            state = text.get<std::string>();
            return true;
          }
        }
        return false;
      },
      kVanishLimit, 20ms);
  if (!noticed) {
    fault(s, SoakFailure::VanishUnnoticed,
          fmt::format("no disconnected, failed or closed within {} s", kVanishLimit.count()));
    return person_ends(s);
  }
  // On "failed" or "closed" no rejoin is tried; the stream is ended with the code kept.
  if (state != "disconnected") {
    // The page tears down at once on "failed" and "closed".
    teardown(s, keep_signaling());
    run_.link = Link::Open;
    return;
  }
  // The join lands at a random moment 200 to 3000 ms into the grace.
  std::this_thread::sleep_for(std::chrono::milliseconds(run_.random_ms(200, 3000)));
  const std::size_t joins = run_.events("peer-joined");
  d_.signalling().send_text(std::string(kPeerJoined));
  if (!d_.app().wait_for("peer-joined", joins + 1, kRelayLimit)) {
    fault(s, SoakFailure::Harness, "the new viewer's join did not reach the page");
  }
  teardown(s, keep_signaling());
  // Joined tells the next session that a viewer is already waiting to be accepted.
  run_.link = Link::Joined;
}

void Ends::bye_during_start(SoakSession& s) {
  const int turn_delay = run_.random_ms(100, 600);
  // The TURN request is answered 404 after turn_delay ms, which holds the start back for that
  // long.
  d_.backend().route("POST", "/turn-credentials", HttpReply(404, "", std::chrono::milliseconds(turn_delay)));
  // The median of earlier person-started starts, or 200 ms before there are any.
  const double typical_start = run_.start_times.empty() ? 200.0 : soak_median(run_.start_times);
  const std::size_t byes = run_.relayed_byes();
  PendingCall start = d_.begin_call("start_streaming",
                                    Json{{"monitorId", 0}, {"sessionCode", std::string(AdhocDriver::kCode)}});
  // With turn_delay 300 and a typical start of 200, the bye lands between 0 and 500 ms in, either
  // during the TURN wait or while the stream is being built.
  std::this_thread::sleep_for(std::chrono::milliseconds(run_.random_ms(0, turn_delay + int(typical_start))));
  d_.viewer_says_bye();
  // Unlike bye_reaches_page, a lost bye does not switch to another end; the teardown still
  // follows.
  if (!eventually([&] { return run_.relayed_byes() > byes; }, kRelayLimit, 5ms)) {
    fault(s, SoakFailure::Harness, "the viewer's bye did not reach the page");
  }
  const auto stopped = run_.events("streaming-stopped");
  const bool answered = timed_teardown(s, keep_signaling());
  // The start is awaited only after the teardown, so a start that blocks on the teardown cannot
  // stall it.
  auto started = start.wait(o_.start_bound);
  // The route goes back to an undelayed 404 for later sessions.
  d_.backend().route("POST", "/turn-credentials", HttpReply(404, ""));
  if (!started) {
    fault(s, SoakFailure::StartUnanswered, fmt::format("no answer within {} ms", o_.start_bound.count()));
  }
  if (answered) settled(s, stopped, true);
  // Checked after settled, so a stream the program's own teardown left behind is caught before the
  // page ends it.
  if (answered && started && *started) {
    // The page's follow-up for a start of an ended session.
    timed_teardown(s, keep_signaling());
  }
  (void)d_.eval("viewer.stop()");
  run_.link = Link::Open;
}

void Ends::teardown(SoakSession& s, const Json& args) {
  const auto stopped = run_.events("streaming-stopped");
  // settled runs only after an answer; keep follows the args' keepSignaling, false when absent.
  if (timed_teardown(s, args)) settled(s, stopped, args.value("keepSignaling", false));
}

bool Ends::timed_teardown(SoakSession& s, const Json& args) {
  const auto t0 = Clock::now();
  // t0 is taken before the disconnect is dispatched, so the time includes the dispatch.
  return teardown_answered(s, args, d_.begin_disconnect(args), t0);
}

bool Ends::teardown_answered(SoakSession& s, const Json& args, const PendingCall& teardown,
                             Clock::time_point t0) {
  auto answer = teardown.wait(o_.hang_limit);
  const double ms = ms_since(t0);
  // The session keeps its longest teardown, since one end may run two.
  s.teardown_ms = std::max(s.teardown_ms, ms);
  if (!answer) {
    fault(s, SoakFailure::TeardownHung,
          fmt::format("disconnect_streaming {} did not answer within {} s", args.dump(),
                      std::chrono::duration_cast<std::chrono::seconds>(o_.hang_limit).count()));
    // A hung teardown marks the run wedged, which the summary reports as the program being unable
    // to start another session.
    run_.report.wedged = true;
    return false;
  }
  // An error answer is still an answer: the function returns true, so settled still checks for
  // leftovers.
  if (!*answer) fault(s, SoakFailure::TeardownRefused, answer->error());
  if (ms > double(o_.teardown_bound.count())) {
    fault(s, SoakFailure::TeardownSlow,
          fmt::format("disconnect_streaming {} answered after {:.0f} ms", args.dump(), ms));
  }
  return true;
}

void Ends::settled(SoakSession& s, std::size_t stopped_before, bool keep) {
  std::string states;
  int capture = 0, encoder = 0;
  // The result is ignored; the last readings taken, whether the wait succeeded or ran out, decide
  // the faults.
  eventually(
      [&] {
        states = stream_left(d_.ctx().states, keep);
        capture = live_capture_threads();
        encoder = live_encoder_threads();
        return states.empty() && capture == 0 && encoder == 0;
      },
      o_.settle_bound, 20ms);
  const auto settle_ms = o_.settle_bound.count();
  if (!states.empty()) fault(s, SoakFailure::StateLeft, fmt::format("{} after {} ms", states, settle_ms));
  if (capture > 0)
    fault(s, SoakFailure::CaptureThreadLeft,
          fmt::format("{} capture threads after {} ms", capture, settle_ms));
  if (encoder > 0)
    fault(s, SoakFailure::EncoderThreadLeft,
          fmt::format("{} encoder threads after {} ms", encoder, settle_ms));
  // stopped_before is taken before the disconnect, so exactly one new event is expected.
  const auto stopped = run_.events("streaming-stopped") - stopped_before;
  if (stopped != 1) fault(s, SoakFailure::StoppedNotOnce, fmt::format("{} times", stopped));
}

}  // namespace tuvra::test::soak
