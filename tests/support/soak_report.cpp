/*
 * Turns a soak's results into text: a name for each failure kind and each way a session ends, a
 * line per session, and the run's summary. The summary lists every failure kind with its count and
 * its first occurrence. It gives teardown and start times as a median and a slowest value, counts
 * the crossings tried, and compares resident memory and heap early and late in the run against
 * flat-growth goals.
 */
#include "support/soak_report.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "session/teardown.hpp"

namespace tuvra::test {
namespace {

// How long a teardown waits for the input controller to let go.
const long kControllerDropLimitMs =
    std::chrono::duration_cast<std::chrono::milliseconds>(TeardownTimings{}.close_limit).count();

// KiB to MiB with one decimal: 1536 becomes "1.5".
std::string mib_text(long kib) { return fmt::format("{:.1f}", double(kib) / 1024.0); }

}  // namespace

std::string_view soak_failure_text(SoakFailure kind) {
  switch (kind) {
    case SoakFailure::SessionOpen:
      return "session did not open (signalling, code, join, confirm_peer)";
    case SoakFailure::StartFailed:
      return "start_streaming failed";
    case SoakFailure::StartUnanswered:
      return "start_streaming did not answer within its bound";
    case SoakFailure::OfferRefused:
      return "offer or candidate refused, or no answer relayed";
    case SoakFailure::AnswerWithoutVideo:
      return "answer without video (video section not sendonly with an SSRC)";
    case SoakFailure::NoFrame:
      return "no frame decoded by the viewer";
    case SoakFailure::VanishUnnoticed:
      return "vanished viewer not noticed";
    case SoakFailure::StreamLost:
      return "stream or signalling lost (\"streaming-failed\", \"disconnected\")";
    case SoakFailure::TeardownSlow:
      return "teardown answered after its bound";
    case SoakFailure::TeardownHung:
      return "teardown never answered";
    case SoakFailure::TeardownRefused:
      return "teardown answered an error";
    case SoakFailure::StoppedNotOnce:
      return "\"streaming-stopped\" not exactly once";
    case SoakFailure::StateLeft:
      return "stream state left after the teardown";
    case SoakFailure::CaptureThreadLeft:
      return "capture thread left after the teardown";
    case SoakFailure::EncoderThreadLeft:
      return "encoder thread left after the teardown";
    case SoakFailure::InputLost:
      return "the technician's click did not reach X at its place";
    case SoakFailure::PauseHotkeyDead:
      return "a pause hotkey press brought no \"input-paused-changed\"";
    case SoakFailure::PauseLost:
      return "the technician's input reached X while paused";
    case SoakFailure::BannerOutOfStep:
      return "\"input-paused-changed\" out of step with the presses";
    case SoakFailure::SwitchFailed:
      return "monitor switch failed, unanswered, or its monitor never showed";
    case SoakFailure::VideoStalled:
      return "video stopped decoding after a crossing";
    case SoakFailure::FileLost:
      return "a small file did not cross the files channel";
    case SoakFailure::PickedFileSent:
      return "a file picked in an ended session was sent or not refused";
    case SoakFailure::Harness:
      return "viewer or test backend did not do its part";
  }
  // Reached only for a value outside the listed enumerators.
  return "?";
}

std::string_view session_end_text(SessionEnd end) {
  switch (end) {
    case SessionEnd::PersonStops:
      return "person's stop";
    case SessionEnd::ViewerBye:
      return "viewer's bye";
    case SessionEnd::ByeDuringStart:
      return "bye during the start";
    case SessionEnd::RejoinDuringGrace:
      return "rejoin during the grace";
    case SessionEnd::ByeThenStartAtOnce:
      return "bye, next start at once";
    case SessionEnd::SwitchDuringStop:
      return "switch during the stop";
  }
  return "?";
}

int SoakReport::failures() const {
  int n = 0;
  // Sums the per-kind counts, so a session with two faults adds two; failed_sessions counts
  // sessions instead.
  for (int c : counts) n += c;
  return n;
}

int SoakReport::failed_sessions() const {
  return static_cast<int>(
      std::ranges::count_if(sessions, [](const SoakSession& s) { return !s.faults.empty(); }));
}

// Works on a copy, so the caller's order is untouched. An even size takes the upper middle: {1, 2,
// 3, 4} gives index 2, which is 3. An empty list gives 0.
double soak_median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string soak_session_line(const SoakSession& s, int planned) {
  std::string crossings;
  if (s.started_at_once) crossings += " started at once";
  if (s.slowed_release_ms > 0) crossings += fmt::format(" release slowed {} ms", s.slowed_release_ms);
  if (s.picker_across_end) crossings += " picker left open";
  // A session with no start time shows "-" in the start column; the crossing notes follow a " |".
  std::string line =
      fmt::format("session {:3}/{} {} {:<24} start {:>7} teardown {:6.0f} ms  rss {:>6} MiB{}", s.number,
                  planned, s.loaded ? "loaded" : "quiet ", session_end_text(s.end),
                  s.start_ms ? fmt::format("{:.0f} ms", *s.start_ms) : std::string("-"), s.teardown_ms,
                  mib_text(s.rss_kib), crossings.empty() ? "" : " |" + crossings);
  if (s.faults.empty()) return line + "  ok";
  for (const auto& f : s.faults)
    line += fmt::format("\n    FAILED: {}: {}", soak_failure_text(f.kind), f.detail);
  return line;
}

std::string soak_summary(const SoakReport& r) {
  std::string out;
  const int run = static_cast<int>(r.sessions.size());
  const int loaded =
      static_cast<int>(std::ranges::count_if(r.sessions, [](const SoakSession& s) { return s.loaded; }));
  out += fmt::format("Sessions: {} of {} run, {} of them with busy processes on {} CPUs (seed {})\n", run,
                     r.planned, loaded, r.busy_cpus, r.seed);
  if (r.wedged) out += "  STOPPED: a teardown never answered; the program could not start another session\n";
  out += fmt::format("Failures by kind (goal 0 of {}):\n", r.planned);
  // Every kind gets a line, including kinds with a count of zero.
  for (std::size_t k = 0; k < kSoakFailureKinds; ++k) {
    const auto kind = static_cast<SoakFailure>(k);
    std::string first;
    for (const auto& s : r.sessions) {
      for (const auto& f : s.faults) {
        // The first.empty() test keeps the earliest fault of this kind in session order.
        if (first.empty() && f.kind == kind)
          first = fmt::format("   first: session {} ({}{}): {}", s.number, session_end_text(s.end),
                              s.loaded ? ", loaded" : "", f.detail);
      }
    }
    out += fmt::format("  {:4}  {}{}\n", r.counts[k], soak_failure_text(kind),
                       first.empty() ? "" : "\n       " + first);
  }
  out += fmt::format("Sessions with a failure: {} of {}\n", r.failed_sessions(), run);

  const SoakSession* slowest = nullptr;
  std::vector<double> teardowns, starts;
  for (const auto& s : r.sessions) {
    teardowns.push_back(s.teardown_ms);
    if (s.start_ms) starts.push_back(*s.start_ms);
    // A strict comparison keeps the earlier session when two teardowns tie.
    if (!slowest || s.teardown_ms > slowest->teardown_ms) slowest = &s;
  }
  if (slowest) {
    out += fmt::format("Teardown: slowest {:.0f} ms (session {}, {}{}), median {:.0f} ms; bound {} ms\n",
                       slowest->teardown_ms, slowest->number, session_end_text(slowest->end),
                       slowest->loaded ? ", loaded" : "", soak_median(teardowns), r.teardown_bound.count());
  }
  if (!starts.empty()) {
    out += fmt::format("start_streaming: median {:.0f} ms, slowest {:.0f} ms\n", soak_median(starts),
                       *std::ranges::max_element(starts));
  }
  std::vector<double> at_once;
  int slowed_within = 0, slowed_beyond = 0, pickers = 0, paused_switches = 0, switch_stops = 0;
  for (const auto& s : r.sessions) {
    if (s.started_at_once && s.start_ms) at_once.push_back(*s.start_ms);
    if (s.slowed_release_ms > 0)
      ++(s.slowed_release_ms > kControllerDropLimitMs ? slowed_beyond : slowed_within);
    pickers += s.picker_across_end;
    paused_switches += s.switched_while_paused;
    switch_stops += s.end == SessionEnd::SwitchDuringStop;
  }
  out += fmt::format(
      "Crossings: {} byes with the next start at once (old release slowed within the teardown's {} ms limit "
      "{}, beyond it {}), {} switches while paused, {} switches during the person's stop, {} pickers left "
      "open across a session's end\n",
      slowed_within + slowed_beyond, kControllerDropLimitMs, slowed_within, slowed_beyond, paused_switches,
      switch_stops, pickers);
  if (!at_once.empty()) {
    out += fmt::format("start_streaming at once behind a teardown: median {:.0f} ms, slowest {:.0f} ms\n",
                       soak_median(at_once), *std::ranges::max_element(at_once));
  }
  out += fmt::format("Encoder threads seen while streaming: at most {}\n", r.most_encoder_threads);

  if (run >= 2) {
    // A trend, not one step: memory moves by whole thread stacks and heaps
    // from one session to the next. The first session loads lasting state.
    const int step = std::max(1, run / 20);
    std::string list;
    for (int i = 0; i < run; i += step)
      list += fmt::format("{}{}: {}", list.empty() ? "" : ", ", i + 1, mib_text(r.sessions[i].rss_kib));
    out += fmt::format("Resident memory after sessions (session: MiB): {}\n", list);
    // Windows of a quarter of the run each, wide enough that the swing of a
    // few MiB from one session to the next does not read as a trend.
    const int k = std::max(1, (run - 1) / 4);
    std::vector<double> early, late;
    for (int i = 1; i < 1 + k; ++i) early.push_back(double(r.sessions[i].rss_kib) / 1024.0);
    for (int i = run - k; i < run; ++i) late.push_back(double(r.sessions[i].rss_kib) / 1024.0);
    // Medians of the two windows in MiB; the goal counts as met below 8 MiB.
    const double growth = soak_median(late) - soak_median(early);
    out += fmt::format(
        "  growth, median of the last {} against sessions 2 to {}: {:+.1f} MiB   goal flat (< 8 MiB): {}\n",
        k, 1 + k, growth, growth < 8.0 ? "met" : "MISSED");
  }
  // Eleven sessions are needed so that session 10 (index 9) can serve as the baseline and the
  // per-session divisor run - 10 is positive.
  if (run >= 11) {
    const double tenth = double(r.sessions[9].heap_kib) / 1024.0;
    const double last = double(r.sessions[run - 1].heap_kib) / 1024.0;
    // With 30 sessions, 10.00 MiB after session 10 and 10.50 at the end, the line shows +25.6 KiB
    // a session and "met", since the rise is within 1 MiB.
    out += fmt::format(
        "Heap in use after session 10: {:.2f} MiB, after session {}: {:.2f} MiB ({:+.1f} KiB a session)   "
        "goal "
        "within 1 MiB: {}\n",
        tenth, run, last, (last - tenth) * 1024.0 / double(run - 10), last - tenth <= 1.0 ? "met" : "MISSED");
  }
  return out;
}

}  // namespace tuvra::test
