#include "support/session_soak.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "support/cpu_load.hpp"
#include "support/process_stats.hpp"
#include "support/soak_checks.hpp"
#include "support/soak_context.hpp"
#include "support/soak_ends.hpp"

namespace tuvra::test {
namespace {

using json::Json;
using namespace soak;

// The blocks, quiet and loaded by turns, and each session's course: it
// opens, the viewer offers, the start, the checks while it streams, and its
// planned end.
class SoakRun {
 public:
  SoakRun(SoakRig& rig, const SoakOptions& o) : run_(rig, o), d_(run_.driver), o_(o) {}

  SoakReport run() {
    for (int i = 0; i < o_.sessions && !run_.report.wedged; ++i) {
      const bool loaded = (i / std::max(1, o_.block)) % 2 == 1;
      if (loaded && !load_.running()) {
        load_.start_all_but(o_.spared_cpus);
        run_.report.busy_cpus = std::max(run_.report.busy_cpus, load_.busy_cpus());
      } else if (!loaded && load_.running()) {
        load_.stop();
      }
      SoakSession s;
      s.number = i + 1;
      s.loaded = loaded;
      s.end = planned_end(i);
      run_session(s);
      // A picker held open from an earlier session closes now at the latest.
      if (auto* held = checks_.held_picker(); held && held->opened_in < s.number)
        checks_.close_held_picker(s);
      for (std::string_view lost : {"streaming-failed", "disconnected"}) {
        for (const auto& e : run_.driver_events(lost))
          fault(s, SoakFailure::StreamLost, fmt::format("{} {}", lost, e.payload.dump()));
      }
      s.rss_kib = rss_kib();
      // What the driver recorded of this session (page events, the backend's
      // frames) shares the heap; it goes before the heap is read.
      d_.forget_ended_sessions();
      s.heap_kib = heap_in_use_kib();
      for (const auto& f : s.faults) ++run_.report.counts[static_cast<std::size_t>(f.kind)];
      run_.report.sessions.push_back(s);
      if (o_.on_session) o_.on_session(run_.report.sessions.back());
    }
    checks_.let_go_of_held_picker();
    load_.stop();
    return std::move(run_.report);
  }

 private:
  // Stop and bye take turns. Every seventh a bye during the start, every
  // ninth a viewer that vanishes and a rejoin during the grace, every fifth
  // a bye with the next start right behind it (never as the last session),
  // and every fifth a switch during the person's stop.
  SessionEnd planned_end(int i) const {
    const bool started_at_once = run_.pending_start.valid();
    if (i % 7 == 3 && !started_at_once) return SessionEnd::ByeDuringStart;
    if (i % 9 == 5) return SessionEnd::RejoinDuringGrace;
    if (i % 5 == 1 && i + 1 < o_.sessions) return SessionEnd::ByeThenStartAtOnce;
    if (i % 5 == 4) return SessionEnd::SwitchDuringStop;
    return i % 2 == 0 ? SessionEnd::PersonStops : SessionEnd::ViewerBye;
  }
  // Every fourth session leaves a file picker open across its end.
  static bool holds_picker(const SoakSession& s) { return s.number % 4 == 2; }

  void run_session(SoakSession& s) {
    d_.app().clear_events();
    // Dispatched behind the last session's teardown; should this session not
    // get as far as awaiting it, its own teardown ends that start.
    const PendingCall at_once = std::exchange(run_.pending_start, PendingCall());
    s.started_at_once = at_once.valid();
    std::expected<void, std::string> joined;
    switch (run_.link) {
      case Link::None:
        joined = d_.open_session();
        break;
      case Link::Open:
        joined = d_.viewer_joins();
        break;
      case Link::Joined:
        joined = d_.confirm_viewer();
        break;
    }
    if (!joined) {
      fault(s, SoakFailure::SessionOpen, joined.error());
      return ends_.person_ends(s);
    }
    // The picker the person chooses the monitor in; an unattended start has none.
    if (!s.started_at_once) {
      for (std::string_view query : {"capture_backend_uses_portal", "list_monitors"}) {
        if (auto r = d_.call(query, Json::object()); !r) {
          fault(s, SoakFailure::SessionOpen, fmt::format("{}: {}", query, r.error()));
          return ends_.person_ends(s);
        }
      }
    }
    if (auto offered = d_.viewer_offers("{}"); !offered) {
      fault(s, SoakFailure::Harness, "the viewer's offer: " + offered.error());
      return ends_.person_ends(s);
    }
    (void)d_.eval("viewer.watchFirstFrame()");
    if (s.end == SessionEnd::ByeDuringStart) return ends_.bye_during_start(s);

    Clock::time_point t0 = Clock::now();
    std::optional<CommandResult> started;
    if (s.started_at_once) {
      t0 = run_.pending_start_at;
      started = d_.await_start(at_once, o_.start_bound);
    } else {
      started = d_.try_start_streaming(start_monitor(s.number), o_.start_bound);
    }
    if (!started) {
      fault(s, SoakFailure::StartUnanswered, fmt::format("no answer within {} ms", o_.start_bound.count()));
      return ends_.person_ends(s);
    }
    if (!*started) {
      fault(s, SoakFailure::StartFailed, started->error());
      return ends_.person_ends(s);
    }
    s.start_ms = ms_since(t0);
    if (!s.started_at_once) run_.start_times.push_back(*s.start_ms);
    run_.monitor = start_monitor(s.number);
    if (checks_.stream(s)) {
      if (checks_.held_picker()) checks_.close_held_picker(s);
      checks_.check_session(s);
      if (holds_picker(s)) checks_.hold_picker(s);
    }

    switch (s.end) {
      case SessionEnd::PersonStops:
        return ends_.person_ends(s);
      case SessionEnd::ViewerBye:
        return ends_.viewer_says_bye(s);
      case SessionEnd::RejoinDuringGrace:
        return ends_.vanish_and_rejoin(s);
      case SessionEnd::ByeThenStartAtOnce:
        return ends_.bye_then_start_at_once(s);
      case SessionEnd::SwitchDuringStop:
        return ends_.switch_during_stop(s);
      case SessionEnd::ByeDuringStart:
        break;
    }
  }

  Context run_;
  AdhocDriver& d_;
  const SoakOptions& o_;
  Checks checks_{run_};
  Ends ends_{run_};
  CpuLoad load_;
};

}  // namespace

SoakReport run_soak(SoakRig& rig, const SoakOptions& options) { return SoakRun(rig, options).run(); }

}  // namespace tuvra::test
