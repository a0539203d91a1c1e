#include "support/session_soak.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <random>
#include <sstream>
#include <thread>

#include "app/run.hpp"
#include "session/states.hpp"
#include "support/cpu_load.hpp"
#include "support/netns.hpp"
#include "support/process_stats.hpp"
#include "support/thread_census.hpp"

namespace tuvra::test {
namespace {

using json::Json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kPeerJoined =
    R"({"type":"peer-joined","viewerInfo":{"ipPrefix":"10.77.0","country":"DE"}})";
// Long enough for a loaded machine; only a fault reaches them.
constexpr auto kAnswerLimit = 20s;
constexpr auto kFrameLimit = 20s;
constexpr auto kRelayLimit = 5s;
// The program's watchdog reports "disconnected" 5 s after the viewer's RTCP stopped.
constexpr auto kVanishLimit = 20s;

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

Json keep_signaling() { return Json{{"keepSignaling", true}}; }

// The lines of the SDP's first video section.
std::vector<std::string> video_section(const std::string& sdp) {
  std::vector<std::string> out;
  std::istringstream in(sdp);
  bool inside = false;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with("m=")) {
      if (inside) break;
      inside = line.starts_with("m=video");
    }
    if (inside) out.push_back(line);
  }
  return out;
}

// Empty when the video section sends with an SSRC; otherwise what it shows.
std::optional<std::string> video_fault(const std::string& sdp) {
  auto lines = video_section(sdp);
  if (lines.empty()) return fmt::format("no video section in an answer of {} bytes", sdp.size());
  bool sendonly = false, ssrc = false;
  std::string direction = "no direction";
  for (const auto& l : lines) {
    if (l == "a=sendonly" || l == "a=recvonly" || l == "a=sendrecv" || l == "a=inactive") direction = l;
    sendonly |= l == "a=sendonly";
    ssrc |= l.starts_with("a=ssrc:");
  }
  if (sendonly && ssrc) return std::nullopt;
  return fmt::format("answer of {} bytes, video section: {}, {}", sdp.size(), direction,
                     ssrc ? "with SSRC" : "no SSRC");
}

// Which part of a stream is still there; empty when none.
std::string stream_left(const ManagedStates& s, bool keep_signaling) {
  std::vector<std::string> left;
  auto check = [&](auto& state, std::string_view name) {
    auto guard = state.try_lock();
    if (!guard) {
      left.push_back(fmt::format("{} locked", name));
    } else if (**guard) {
      left.push_back(std::string(name));
    }
  };
  check(*s.webrtc, "WebRtcState");
  check(*s.input, "InputControllerState");
  check(*s.files, "FileTransferState");
  {
    std::lock_guard lock(s.switcher->mutex);
    if (s.switcher->sender) left.push_back("SwitchState");
  }
  if (!keep_signaling) {
    std::lock_guard lock(s.signaling->mutex);
    if (s.signaling->sender) left.push_back("SignalingState");
  }
  std::string text;
  for (const auto& l : left) text += (text.empty() ? "" : ", ") + l;
  return text;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

class SoakRun {
 public:
  SoakRun(AdhocDriver& d, const SoakOptions& o) : d_(d), o_(o), rng_(o.seed) {
    report_.planned = o.sessions;
    report_.seed = o.seed;
    report_.teardown_bound = o.teardown_bound;
  }

  SoakReport run() {
    for (int i = 0; i < o_.sessions && !report_.wedged; ++i) {
      const bool loaded = (i / std::max(1, o_.block)) % 2 == 1;
      if (loaded && !load_.running()) {
        load_.start_all_but(o_.spared_cpus);
        report_.busy_cpus = std::max(report_.busy_cpus, load_.busy_cpus());
      } else if (!loaded && load_.running()) {
        load_.stop();
      }
      SoakSession s;
      s.number = i + 1;
      s.loaded = loaded;
      s.end = planned_end(i);
      run_session(s);
      for (std::string_view lost : {"streaming-failed", "disconnected"}) {
        for (const auto& e : driver_events(lost))
          fault(s, SoakFailure::StreamLost, fmt::format("{} {}", lost, e.payload.dump()));
      }
      s.rss_kib = rss_kib();
      for (const auto& f : s.faults) ++report_.counts[static_cast<std::size_t>(f.kind)];
      report_.sessions.push_back(s);
      if (o_.on_session) o_.on_session(report_.sessions.back());
    }
    load_.stop();
    return std::move(report_);
  }

 private:
  // How the signalling session stands between two sessions.
  enum class Link {
    None,    // no signalling: the person asks for a new code
    Open,    // signalling kept after the viewer's bye: a new viewer joins on the same code
    Joined,  // a new viewer joined already (during the grace); the person accepts it
  };

  // Stop and bye take turns; every seventh a bye during the start, every
  // ninth a viewer that vanishes and a rejoin during the grace.
  static SessionEnd planned_end(int i) {
    if (i % 7 == 3) return SessionEnd::ByeDuringStart;
    if (i % 9 == 5) return SessionEnd::RejoinDuringGrace;
    return i % 2 == 0 ? SessionEnd::PersonStops : SessionEnd::ViewerBye;
  }

  int random_ms(int low, int high) { return std::uniform_int_distribution<int>(low, high)(rng_); }

  void fault(SoakSession& s, SoakFailure kind, std::string detail) {
    s.faults.push_back({kind, std::move(detail)});
  }

  std::vector<EmittedEvent> driver_events(std::string_view name) const { return d_.app().events_named(name); }
  std::size_t events(std::string_view name) const { return driver_events(name).size(); }

  std::size_t relayed_byes() const {
    std::size_t n = 0;
    for (const auto& e : d_.app().events_named("relay")) n += e.payload["payload"].value("kind", "") == "bye";
    return n;
  }

  void run_session(SoakSession& s) {
    d_.app().clear_events();
    std::expected<void, std::string> joined;
    switch (link_) {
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
      return person_ends(s);
    }
    // The picker the person chooses the monitor in.
    for (std::string_view query : {"capture_backend_uses_portal", "list_monitors"}) {
      if (auto r = d_.call(query, Json::object()); !r) {
        fault(s, SoakFailure::SessionOpen, fmt::format("{}: {}", query, r.error()));
        return person_ends(s);
      }
    }
    if (auto offered = d_.viewer_offers("{}"); !offered) {
      fault(s, SoakFailure::Harness, "the viewer's offer: " + offered.error());
      return person_ends(s);
    }
    (void)d_.eval("viewer.watchFirstFrame()");
    if (s.end == SessionEnd::ByeDuringStart) return bye_during_start(s);

    const auto t0 = Clock::now();
    auto started = d_.try_start_streaming(0, o_.start_bound);
    if (!started) {
      fault(s, SoakFailure::StartUnanswered, fmt::format("no answer within {} ms", o_.start_bound.count()));
      return person_ends(s);
    }
    if (!*started) {
      fault(s, SoakFailure::StartFailed, started->error());
      return person_ends(s);
    }
    s.start_ms = ms_since(t0);
    start_times_.push_back(*s.start_ms);
    stream(s);

    switch (s.end) {
      case SessionEnd::PersonStops:
        return person_ends(s);
      case SessionEnd::ViewerBye:
        return viewer_says_bye(s);
      case SessionEnd::RejoinDuringGrace:
        return vanish_and_rejoin(s);
      case SessionEnd::ByeDuringStart:
        break;
    }
  }

  // The answer, the first decoded frame, then a little streaming.
  void stream(SoakSession& s) {
    if (!d_.pump([&] { return d_.answers() > 0; }, kAnswerLimit)) {
      auto errors = d_.errors();
      fault(s, SoakFailure::OfferRefused,
            errors.empty() ? std::string("no answer relayed") : Json(errors).dump());
      return;
    }
    if (auto wrong = video_fault(d_.last_answer())) fault(s, SoakFailure::AnswerWithoutVideo, *wrong);
    const bool decoded = d_.pump(
        [&] {
          report_.most_encoder_threads = std::max(report_.most_encoder_threads, live_encoder_threads());
          auto at = d_.eval("viewer.firstFrameAt");
          return at && at->is_number();
        },
        kFrameLimit);
    if (!d_.errors().empty()) {
      fault(s, SoakFailure::OfferRefused, Json(d_.errors()).dump());
      return;
    }
    if (!decoded) {
      auto ice = d_.eval("JSON.stringify(viewer.iceStates)");
      fault(s, SoakFailure::NoFrame,
            fmt::format("viewer ICE states {}; errors {}", ice ? ice->dump() : ice.error(),
                        Json(d_.errors()).dump()));
      return;
    }
    const auto streaming = std::chrono::milliseconds(random_ms(200, 1000));
    d_.pump([] { return false; }, streaming);
    if (!d_.errors().empty()) fault(s, SoakFailure::OfferRefused, Json(d_.errors()).dump());
  }

  // "Bitir" → "Evet, bitir": the full end; the next session needs a new code.
  void person_ends(SoakSession& s) {
    teardown(s, Json::object());
    (void)d_.eval("viewer.stop()");
    link_ = Link::None;
  }

  // The viewer's bye reaches the page, which ends the stream and keeps the code.
  void viewer_says_bye(SoakSession& s) {
    const std::size_t byes = relayed_byes();
    d_.viewer_says_bye();
    if (!poll_until([&] { return relayed_byes() > byes; }, kRelayLimit, 10ms)) {
      fault(s, SoakFailure::Harness, "the viewer's bye did not reach the page");
    }
    teardown(s, keep_signaling());
    (void)d_.eval("viewer.stop()");
    link_ = Link::Open;
  }

  // The viewer goes without a bye. On "disconnected" the page waits out its
  // grace; a new viewer joins within it and the page ends the old stream.
  void vanish_and_rejoin(SoakSession& s) {
    const std::size_t seen = events("ice-state");
    (void)d_.eval("viewer.stop()");
    std::string state;
    const bool noticed = poll_until(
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
    if (state != "disconnected") {
      // The page tears down at once on "failed" and "closed".
      teardown(s, keep_signaling());
      link_ = Link::Open;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(random_ms(200, 3000)));
    const std::size_t joins = events("peer-joined");
    d_.signalling().send_text(std::string(kPeerJoined));
    if (!d_.app().wait_for("peer-joined", joins + 1, kRelayLimit)) {
      fault(s, SoakFailure::Harness, "the new viewer's join did not reach the page");
    }
    teardown(s, keep_signaling());
    link_ = Link::Joined;
  }

  // The viewer says bye while start_streaming waits for its TURN answer (held
  // back for a while by the backend) or builds the stream. The page ends the
  // stream at once; a start that still succeeds after that belongs to an
  // ended session, and the page ends it too, but only after the checks: the
  // program's own teardown must not have left it behind.
  void bye_during_start(SoakSession& s) {
    const int turn_delay = random_ms(100, 600);
    d_.backend().route("POST", "/turn-credentials",
                       HttpReply(404, "", std::chrono::milliseconds(turn_delay)));
    const double typical_start = start_times_.empty() ? 200.0 : median(start_times_);
    const std::size_t byes = relayed_byes();
    auto start = std::async(std::launch::async, [this] {
      return d_.try_call("start_streaming",
                         Json{{"monitorId", 0}, {"sessionCode", std::string(AdhocDriver::kCode)}},
                         o_.start_bound);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(random_ms(0, turn_delay + int(typical_start))));
    d_.viewer_says_bye();
    if (!poll_until([&] { return relayed_byes() > byes; }, kRelayLimit, 5ms)) {
      fault(s, SoakFailure::Harness, "the viewer's bye did not reach the page");
    }
    const auto stopped = events("streaming-stopped");
    const bool answered = timed_teardown(s, keep_signaling());
    auto started = start.get();
    d_.backend().route("POST", "/turn-credentials", HttpReply(404, ""));
    if (!started) {
      fault(s, SoakFailure::StartUnanswered, fmt::format("no answer within {} ms", o_.start_bound.count()));
    }
    if (answered) settled(s, stopped, true);
    if (answered && started && *started) {
      // The page's follow-up for a start of an ended session.
      timed_teardown(s, keep_signaling());
    }
    (void)d_.eval("viewer.stop()");
    link_ = Link::Open;
  }

  void teardown(SoakSession& s, const Json& args) {
    const auto stopped = events("streaming-stopped");
    if (timed_teardown(s, args)) settled(s, stopped, args.value("keepSignaling", false));
  }

  // False when it did not answer: the run cannot go on.
  bool timed_teardown(SoakSession& s, const Json& args) {
    const auto t0 = Clock::now();
    auto answer = d_.try_disconnect(args, o_.hang_limit);
    const double ms = ms_since(t0);
    s.teardown_ms = std::max(s.teardown_ms, ms);
    if (!answer) {
      fault(s, SoakFailure::TeardownHung,
            fmt::format("disconnect_streaming {} did not answer within {} s", args.dump(),
                        std::chrono::duration_cast<std::chrono::seconds>(o_.hang_limit).count()));
      report_.wedged = true;
      return false;
    }
    if (!*answer) fault(s, SoakFailure::TeardownRefused, answer->error());
    if (ms > double(o_.teardown_bound.count())) {
      fault(s, SoakFailure::TeardownSlow,
            fmt::format("disconnect_streaming {} answered after {:.0f} ms", args.dump(), ms));
    }
    return true;
  }

  // After a teardown's answer: its one "streaming-stopped", and within the
  // settle bound no state and no thread of the stream.
  void settled(SoakSession& s, std::size_t stopped_before, bool keep) {
    std::string states;
    int capture = 0, encoder = 0;
    poll_until(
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
    const auto stopped = events("streaming-stopped") - stopped_before;
    if (stopped != 1) fault(s, SoakFailure::StoppedNotOnce, fmt::format("{} times", stopped));
  }

  AdhocDriver& d_;
  const SoakOptions& o_;
  std::mt19937 rng_;
  CpuLoad load_;
  Link link_ = Link::None;
  std::vector<double> start_times_;
  SoakReport report_;
};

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
    case SoakFailure::Harness:
      return "viewer or test backend did not do its part";
  }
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
  }
  return "?";
}

int SoakReport::failures() const {
  int n = 0;
  for (int c : counts) n += c;
  return n;
}

int SoakReport::failed_sessions() const {
  return static_cast<int>(
      std::ranges::count_if(sessions, [](const SoakSession& s) { return !s.faults.empty(); }));
}

SoakReport run_soak(AdhocDriver& driver, const SoakOptions& options) {
  return SoakRun(driver, options).run();
}

std::string soak_session_line(const SoakSession& s, int planned) {
  std::string line = fmt::format("session {:3}/{} {} {:<24} start {:>7} teardown {:6.0f} ms  rss {:>6} MiB",
                                 s.number, planned, s.loaded ? "loaded" : "quiet ", session_end_text(s.end),
                                 s.start_ms ? fmt::format("{:.0f} ms", *s.start_ms) : std::string("-"),
                                 s.teardown_ms, mib_text(s.rss_kib));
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
  for (std::size_t k = 0; k < kSoakFailureKinds; ++k) {
    const auto kind = static_cast<SoakFailure>(k);
    std::string first;
    for (const auto& s : r.sessions) {
      for (const auto& f : s.faults) {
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
    if (!slowest || s.teardown_ms > slowest->teardown_ms) slowest = &s;
  }
  if (slowest) {
    out += fmt::format("Teardown: slowest {:.0f} ms (session {}, {}{}), median {:.0f} ms; bound {} ms\n",
                       slowest->teardown_ms, slowest->number, session_end_text(slowest->end),
                       slowest->loaded ? ", loaded" : "", median(teardowns), r.teardown_bound.count());
  }
  if (!starts.empty()) {
    out += fmt::format("start_streaming: median {:.0f} ms, slowest {:.0f} ms\n", median(starts),
                       *std::ranges::max_element(starts));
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
    const double growth = median(late) - median(early);
    out += fmt::format(
        "  growth, median of the last {} against sessions 2 to {}: {:+.1f} MiB   goal flat (< 8 MiB): {}\n",
        k, 1 + k, growth, growth < 8.0 ? "met" : "MISSED");
  }
  return out;
}

std::expected<std::unique_ptr<SoakRig>, std::string> SoakRig::create(int width, int height) {
  // As the program does at its start: without it glibc's many arenas make
  // resident memory climb from session to session.
  limit_malloc_arenas();
  if (auto r = enter_veth_netns("10.77.0.1/24", "10.77.0.2/24"); !r)
    return std::unexpected("cannot make the network namespace: " + r.error());
  std::unique_ptr<SoakRig> rig(new SoakRig());
  try {
    rig->xvfb_.emplace(Xvfb::Options{.width = width, .height = height, .depth = 24, .extra_args = {"-br"}});
    rig->xvfb_->export_display();
    rig->animator_.emplace(rig->xvfb_->display(), width, height);
  } catch (const std::exception& e) {
    return std::unexpected(std::string("cannot start the screen: ") + e.what());
  }
  auto driver = AdhocDriver::create();
  if (!driver) return std::unexpected("cannot start the viewer: " + driver.error());
  rig->driver_ = std::move(*driver);
  return rig;
}

}  // namespace tuvra::test
