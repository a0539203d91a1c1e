#include "support/session_soak.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "app/run.hpp"
#include "input/controller.hpp"
#include "platform/x11_input.hpp"
#include "session/states.hpp"
#include "session/teardown.hpp"
#include "support/cpu_load.hpp"
#include "support/netns.hpp"
#include "support/patience.hpp"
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
  if (s.owner->current()) left.push_back("StreamSession");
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

// Byte i of the files the soak sends either way (the viewer page's filePattern).
std::string file_pattern(std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 7 + (i >> 10)) & 255);
  return out;
}

std::string file_content(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// As the viewer page hashes what it received.
std::uint32_t fnv1a(std::string_view bytes) {
  std::uint32_t hash = 0x811c9dc5;
  for (unsigned char b : bytes) hash = (hash ^ b) * 0x01000193;
  return hash;
}

// A click the viewer aims at a point of the probe strip on one monitor: the
// fractions it sends and the root pixel they must land on.
struct Aim {
  double fx, fy;
  ProbeClick at;
};

class SoakRun {
 public:
  SoakRun(SoakRig& rig, const SoakOptions& o) : rig_(rig), d_(rig.driver()), o_(o), rng_(o.seed) {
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
      // A picker held open from an earlier session closes now at the latest.
      if (held_ && held_->opened_in < s.number) close_held_picker(s);
      for (std::string_view lost : {"streaming-failed", "disconnected"}) {
        for (const auto& e : driver_events(lost))
          fault(s, SoakFailure::StreamLost, fmt::format("{} {}", lost, e.payload.dump()));
      }
      s.rss_kib = rss_kib();
      // What the driver recorded of this session (page events, the backend's
      // frames) shares the heap; it goes before the heap is read.
      d_.forget_ended_sessions();
      s.heap_kib = heap_in_use_kib();
      for (const auto& f : s.faults) ++report_.counts[static_cast<std::size_t>(f.kind)];
      report_.sessions.push_back(s);
      if (o_.on_session) o_.on_session(report_.sessions.back());
    }
    if (held_) {
      // The run stopped with a picker open: let it go, or its wait holds the runtime's pool.
      held_->close.set_value();
      (void)held_->answer.wait(kFileLimit);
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

  // A picker the person left open, with the file it will close with.
  struct HeldPicker {
    int opened_in = 0;
    std::string name;
    std::promise<void> close;
    PendingCall answer;
  };

  // Limits of the checks; only a fault reaches them.
  static constexpr auto kInputLimit = std::chrono::seconds(10);
  static constexpr auto kHotkeyLimit = std::chrono::seconds(10);
  static constexpr auto kSwitchLimit = std::chrono::seconds(20);
  static constexpr auto kFileLimit = std::chrono::seconds(20);
  static constexpr std::size_t kFileSize = 20000;

  // Stop and bye take turns. Every seventh a bye during the start, every
  // ninth a viewer that vanishes and a rejoin during the grace, every fifth
  // a bye with the next start right behind it (never as the last session),
  // and every fifth a switch during the person's stop.
  SessionEnd planned_end(int i) const {
    const bool started_at_once = pending_start_.valid();
    if (i % 7 == 3 && !started_at_once) return SessionEnd::ByeDuringStart;
    if (i % 9 == 5) return SessionEnd::RejoinDuringGrace;
    if (i % 5 == 1 && i + 1 < o_.sessions) return SessionEnd::ByeThenStartAtOnce;
    if (i % 5 == 4) return SessionEnd::SwitchDuringStop;
    return i % 2 == 0 ? SessionEnd::PersonStops : SessionEnd::ViewerBye;
  }
  // Every fourth session leaves a file picker open across its end.
  static bool holds_picker(const SoakSession& s) { return s.number % 4 == 2; }
  // Sessions start on the two monitors by turns.
  static int start_monitor(int number) { return number % 2; }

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

  // Waits for pred while the driver goes on carrying the signalling.
  bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
    return eventually(
        [&] {
          d_.forward();
          return pred();
        },
        limit, 20ms);
  }

  void run_session(SoakSession& s) {
    d_.app().clear_events();
    // Dispatched behind the last session's teardown; should this session not
    // get as far as awaiting it, its own teardown ends that start.
    const PendingCall at_once = std::exchange(pending_start_, PendingCall());
    s.started_at_once = at_once.valid();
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
    // The picker the person chooses the monitor in; an unattended start has none.
    if (!s.started_at_once) {
      for (std::string_view query : {"capture_backend_uses_portal", "list_monitors"}) {
        if (auto r = d_.call(query, Json::object()); !r) {
          fault(s, SoakFailure::SessionOpen, fmt::format("{}: {}", query, r.error()));
          return person_ends(s);
        }
      }
    }
    if (auto offered = d_.viewer_offers("{}"); !offered) {
      fault(s, SoakFailure::Harness, "the viewer's offer: " + offered.error());
      return person_ends(s);
    }
    (void)d_.eval("viewer.watchFirstFrame()");
    if (s.end == SessionEnd::ByeDuringStart) return bye_during_start(s);

    Clock::time_point t0 = Clock::now();
    std::optional<CommandResult> started;
    if (s.started_at_once) {
      t0 = pending_start_at_;
      started = d_.await_start(at_once, o_.start_bound);
    } else {
      started = d_.try_start_streaming(start_monitor(s.number), o_.start_bound);
    }
    if (!started) {
      fault(s, SoakFailure::StartUnanswered, fmt::format("no answer within {} ms", o_.start_bound.count()));
      return person_ends(s);
    }
    if (!*started) {
      fault(s, SoakFailure::StartFailed, started->error());
      return person_ends(s);
    }
    s.start_ms = ms_since(t0);
    (s.started_at_once ? at_once_start_times_ : start_times_).push_back(*s.start_ms);
    monitor_ = start_monitor(s.number);
    if (stream(s)) {
      if (held_) close_held_picker(s);
      check_session(s);
      if (holds_picker(s)) hold_picker(s);
    }

    switch (s.end) {
      case SessionEnd::PersonStops:
        return person_ends(s);
      case SessionEnd::ViewerBye:
        return viewer_says_bye(s);
      case SessionEnd::RejoinDuringGrace:
        return vanish_and_rejoin(s);
      case SessionEnd::ByeThenStartAtOnce:
        return bye_then_start_at_once(s);
      case SessionEnd::SwitchDuringStop:
        return switch_during_stop(s);
      case SessionEnd::ByeDuringStart:
        break;
    }
  }

  // The answer, the first decoded frame, then a little streaming. False when
  // the stream did not come up.
  bool stream(SoakSession& s) {
    if (!d_.pump([&] { return d_.answers() > 0; }, kAnswerLimit)) {
      auto errors = d_.errors();
      fault(s, SoakFailure::OfferRefused,
            errors.empty() ? std::string("no answer relayed") : Json(errors).dump());
      return false;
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
      return false;
    }
    if (!decoded) {
      auto ice = d_.eval("JSON.stringify(viewer.iceStates)");
      fault(s, SoakFailure::NoFrame,
            fmt::format("viewer ICE states {}; errors {}", ice ? ice->dump() : ice.error(),
                        Json(d_.errors()).dump()));
      return false;
    }
    const auto streaming = std::chrono::milliseconds(random_ms(200, 1000));
    d_.pump([] { return false; }, streaming);
    if (!d_.errors().empty()) {
      fault(s, SoakFailure::OfferRefused, Json(d_.errors()).dump());
      return false;
    }
    return true;
  }

  // What every session that streams must do, whatever came before it.
  void check_session(SoakSession& s) {
    if (auto open = d_.eval("viewer.waitOpen('input')"); !open) {
      fault(s, SoakFailure::Harness, "the input channel: " + open.error());
      return;
    }
    click_reaches_x(s, "after the start");
    files_cross(s);
    pause_across_switch(s);
    video_keeps_decoding(s, "after the switch");
  }

  // ---- input ----

  Aim aim_at(int monitor) {
    const ProbeRect& m = rig_.monitor(monitor);
    const ProbeRect& strip = rig_.strip();
    const int px = random_ms(20, m.width - 20);
    const int py = random_ms(strip.y + 10, strip.y + strip.height - 10) - m.y;
    return Aim{(px + 0.5) / m.width, (py + 0.5) / m.height, ProbeClick{1, m.x + px, m.y + py}};
  }

  // The viewer moves to the point and clicks there.
  bool click(SoakSession& s, const Aim& aim) {
    const auto move = Json{{"kind", "mouse-move"}, {"x", aim.fx}, {"y", aim.fy}}.dump();
    const auto down = Json{{"kind", "mouse-button"}, {"button", "left"}, {"pressed", true}}.dump();
    const auto up = Json{{"kind", "mouse-button"}, {"button", "left"}, {"pressed", false}}.dump();
    std::string js;
    for (const auto& m : {move, down, up}) js += fmt::format("viewer.send('input', {});", Json(m).dump());
    if (auto sent = d_.eval(js); !sent) {
      fault(s, SoakFailure::Harness, "the viewer's click: " + sent.error());
      return false;
    }
    return true;
  }

  // Clicks the probe has seen from now on, after reading what is pending.
  std::size_t clicks_so_far() { return rig_.probe().wait_for_clicks(SIZE_MAX, 0ms).size(); }

  static std::string click_text(const ProbeClick& c) { return fmt::format("({}, {})", c.x, c.y); }

  // A click of the technician's reaches X where it was aimed, on the monitor streamed.
  bool click_reaches_x(SoakSession& s, std::string_view when) {
    const Aim aim = aim_at(monitor_);
    const std::size_t seen = clicks_so_far();
    if (!click(s, aim)) return false;
    std::vector<ProbeClick> clicks;
    eventually(
        [&] {
          clicks = rig_.probe().wait_for_clicks(seen + 1, 50ms);
          return std::find(clicks.begin() + seen, clicks.end(), aim.at) != clicks.end();
        },
        kInputLimit, 0ms);
    if (std::find(clicks.begin() + seen, clicks.end(), aim.at) != clicks.end()) return true;
    if (clicks.size() == seen) {
      fault(s, SoakFailure::InputLost,
            fmt::format("{} on monitor {}: no click within {} s", when, monitor_, kInputLimit.count()));
    } else {
      fault(s, SoakFailure::InputLost,
            fmt::format("{} on monitor {}: aimed at {}, X saw it at {}", when, monitor_, click_text(aim.at),
                        click_text(clicks.back())));
    }
    return false;
  }

  // ---- pause ----

  // The person presses a pause hotkey on the keyboard, the two by turns; it
  // must toggle the pause and tell the page so.
  bool press_pause(SoakSession& s, bool pausing) {
    static const std::vector<std::string> kCtrlAltP{"Control_L", "Alt_L", "p"};
    static const std::vector<std::string> kCtrlAltPause{"Control_L", "Alt_L", "Pause"};
    const bool with_p = presses_++ % 2 == 0;
    const std::string_view name = with_p ? "Ctrl+Alt+P" : "Ctrl+Alt+Pause";
    const std::size_t before = events(kPausedChanged);
    if (!press_chord(rig_.display(), with_p ? kCtrlAltP : kCtrlAltPause)) {
      fault(s, SoakFailure::Harness, fmt::format("{} could not be pressed on the display", name));
      return false;
    }
    if (!d_.app().wait_for(kPausedChanged, before + 1, kHotkeyLimit)) {
      fault(s, SoakFailure::PauseHotkeyDead,
            fmt::format("{} to {}: no \"{}\" within {} s", name, pausing ? "pause" : "resume", kPausedChanged,
                        kHotkeyLimit.count()));
      return false;
    }
    const auto said = driver_events(kPausedChanged)[before].payload;
    if (said != Json{{"paused", pausing}}) {
      fault(s, SoakFailure::BannerOutOfStep,
            fmt::format("{} to {}: \"{}\" {}", name, pausing ? "pause" : "resume", kPausedChanged,
                        said.dump()));
      return false;
    }
    return true;
  }

  // The person pauses, then switches monitors: the new monitor's input takes
  // the pause, so X sees nothing of the technician and the banner still says
  // paused; the next press resumes, and the technician's click lands on the
  // new monitor.
  void pause_across_switch(SoakSession& s) {
    if (!press_pause(s, true)) return;
    const int to = 1 - monitor_;
    auto switched = d_.call("switch_monitor", {{"monitorId", to}}, kSwitchLimit);
    if (!switched) {
      fault(s, SoakFailure::SwitchFailed,
            fmt::format("switch_monitor to {} while paused: {}", to, switched.error()));
      (void)press_pause(s, false);
      return;
    }
    monitor_ = to;
    s.switched_while_paused = true;
    const ProbeRect& m = rig_.monitor(to);
    const ScreenRect wanted{m.x, m.y, static_cast<std::uint32_t>(m.width),
                            static_cast<std::uint32_t>(m.height)};
    if (!wait_until([&] { return controller_rect() == wanted; }, kSwitchLimit)) {
      fault(s, SoakFailure::SwitchFailed,
            fmt::format("the input of monitor {} was not in place within {} s", to, kSwitchLimit.count()));
    } else {
      const Aim aim = aim_at(to);
      const std::size_t seen = clicks_so_far();
      if (click(s, aim)) {
        const auto clicks = rig_.probe().wait_for_clicks(seen + 1, o_.paused_watch);
        if (clicks.size() > seen) {
          fault(s, SoakFailure::PauseLost,
                fmt::format(
                    "after the switch to monitor {}: the technician's click aimed at {} reached X at {}", to,
                    click_text(aim.at), click_text(clicks[seen])));
        }
      }
    }
    const auto said = driver_events(kPausedChanged);
    if (said.size() != 1 || said[0].payload != Json{{"paused", true}}) {
      std::vector<Json> payloads;
      for (const auto& e : said) payloads.push_back(e.payload);
      fault(s, SoakFailure::BannerOutOfStep,
            fmt::format("after the switch while paused: \"{}\" {}", kPausedChanged, Json(payloads).dump()));
    }
    const bool resumed = press_pause(s, false);
    if (!wait_until([&] { return video_size() == Json::array({m.width, m.height}); }, kSwitchLimit)) {
      fault(s, SoakFailure::SwitchFailed,
            fmt::format("monitor {} ({}x{}) did not show within {} s; the video is {}", to, m.width, m.height,
                        kSwitchLimit.count(), video_size().dump()));
    }
    if (resumed) click_reaches_x(s, "after the resume");
  }

  // The rectangle of the controller in the input slot; empty without one.
  std::optional<ScreenRect> controller_rect() const {
    auto session = d_.ctx().states.owner->current();
    if (!session) return std::nullopt;
    auto slot = session->input->try_lock();
    if (!slot || !(*slot)->controller) return std::nullopt;
    return (*slot)->controller->rect();
  }

  // ---- video ----

  Json video_size() {
    auto size = d_.eval("viewer.videoSize()");
    return size ? *size : Json();
  }

  std::optional<std::uint64_t> frames_decoded() {
    auto stats = d_.eval("viewer.stats()");
    if (!stats || !(*stats)["inbound"].is_object()) return std::nullopt;
    return (*stats)["inbound"].value("framesDecoded", std::uint64_t{0});
  }

  // Waits for the viewer to decode a frame past `after`; the count then.
  std::optional<std::uint64_t> next_frame(std::uint64_t after) {
    std::optional<std::uint64_t> now;
    wait_until(
        [&] {
          now = frames_decoded();
          return now && *now > after;
        },
        kFrameLimit);
    if (now && *now > after) return now;
    return std::nullopt;
  }

  // Frames keep coming: new ones right after the crossing and again once the
  // watch is over. A loaded machine may hold the video up for a moment; a
  // stream whose loop has ended brings no frame ever again.
  void video_keeps_decoding(SoakSession& s, std::string_view after) {
    const auto start = frames_decoded();
    auto first = next_frame(start.value_or(0));
    if (!first) {
      return fault(s, SoakFailure::VideoStalled,
                   fmt::format("{}: no new frame within {} s (decoded {})", after, kFrameLimit.count(),
                               start ? std::to_string(*start) : "?"));
    }
    d_.pump([] { return false; }, o_.video_watch);
    const auto watched = frames_decoded();
    if (!watched || !next_frame(*watched)) {
      fault(s, SoakFailure::VideoStalled,
            fmt::format("{}: {} s on, no new frame within {} s (decoded {} then {})", after,
                        o_.video_watch.count(), kFrameLimit.count(), *first,
                        watched ? std::to_string(*watched) : "?"));
    }
  }

  // ---- files ----

  // A small file each way: the viewer's, which the person accepts, and one
  // the person picks for the viewer.
  void files_cross(SoakSession& s) {
    const std::string id = fmt::format("v-{}", s.number);
    const std::string name = fmt::format("soak-{}.bin", s.number);
    const std::size_t size = kFileSize + static_cast<std::size_t>(s.number);
    const std::size_t offers = events("file-offer"), received = events("file-received");
    const Json offer{{"kind", "file-offer"},
                     {"id", id},
                     {"name", name},
                     {"size", size},
                     {"mime", "application/octet-stream"}};
    if (auto sent = d_.eval(fmt::format("viewer.send('files', {})", Json(offer.dump()).dump())); !sent)
      return fault(s, SoakFailure::Harness, "the viewer's file offer: " + sent.error());
    if (!d_.app().wait_for("file-offer", offers + 1, kFileLimit))
      return fault(s, SoakFailure::FileLost, "the viewer's offer did not reach the page");
    if (auto accepted = d_.call("accept_file", {{"id", id}}, kFileLimit); !accepted)
      return fault(s, SoakFailure::FileLost, "accept_file: " + accepted.error());
    const std::string send = fmt::format(
        "viewer.sendFileChunks('files', {}, {}, 16000).then(() => "
        "viewer.send('files', JSON.stringify({{kind: 'file-done', id: {}}})))",
        Json(id).dump(), size, Json(id).dump());
    if (auto sent = d_.eval(send); !sent)
      return fault(s, SoakFailure::Harness, "the viewer's file: " + sent.error());
    if (!d_.app().wait_for("file-received", received + 1, kFileLimit)) {
      std::string failed;
      for (const auto& e : driver_events("file-failed")) failed += " " + e.payload.dump();
      return fault(s, SoakFailure::FileLost,
                   fmt::format("the viewer's file did not arrive within {} s{}", kFileLimit.count(), failed));
    }
    const std::filesystem::path path = driver_events("file-received")[received].payload.value("path", "");
    const bool same = file_content(path) == file_pattern(size);
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    if (!same)
      return fault(s, SoakFailure::FileLost,
                   fmt::format("the viewer's file arrived altered at {}", path.string()));

    const std::filesystem::path mine = rig_.files_dir() / fmt::format("to-viewer-{}.bin", s.number);
    const std::string content = file_pattern(size);
    std::ofstream(mine, std::ios::binary) << content;
    d_.app().script_picker(mine);
    auto sent = d_.call("pick_and_send_file", Json::object(), kFileLimit);
    std::filesystem::remove(mine, ignored);
    if (!sent) return fault(s, SoakFailure::FileLost, "pick_and_send_file: " + sent.error());
    Json got;
    const bool arrived = wait_until(
        [&] {
          auto file = d_.eval("viewer.receivedFile('files')");
          got = file ? *file : Json();
          return got.is_object() && got.value("bytes", std::size_t{0}) >= size;
        },
        kFileLimit);
    if (!arrived || !got.is_object() || got.value("bytes", std::size_t{0}) != size ||
        got.value("hash", std::uint32_t{0}) != fnv1a(content) || !got.value("inOrder", false)) {
      fault(s, SoakFailure::FileLost, fmt::format("the person's file reached the viewer as {}", got.dump()));
    }
  }

  // The person opens the picker and leaves it open while the session ends.
  void hold_picker(SoakSession& s) {
    auto held = std::make_unique<HeldPicker>();
    held->opened_in = s.number;
    held->name = fmt::format("picked-in-session-{}.txt", s.number);
    const std::filesystem::path file = rig_.files_dir() / held->name;
    std::ofstream(file) << "for the technician of session " << s.number << " only";
    const int opened = d_.app().pickers_opened.load();
    d_.app().script_picker(file, held->close.get_future().share());
    held->answer = d_.begin_call("pick_and_send_file", Json::object());
    const bool open = eventually([&] { return d_.app().pickers_opened.load() > opened; }, kRelayLimit, 5ms);
    d_.app().script_picker(std::nullopt);
    if (!open) {
      fault(s, SoakFailure::Harness, "the file picker did not open");
      held->close.set_value();
      return;
    }
    s.picker_across_end = true;
    held_ = std::move(held);
  }

  // The picker left open in an earlier session closes with its file, once
  // this one runs: it must be refused, and reach no viewer.
  void close_held_picker(SoakSession& s) {
    auto held = std::move(held_);
    held->close.set_value();
    auto answer = held->answer.wait(kFileLimit);
    constexpr std::string_view kRefused = "file not sent: the session in which it was picked has ended";
    if (!answer) {
      fault(s, SoakFailure::PickedFileSent,
            fmt::format("picked in session {}: no answer within {} s", held->opened_in, kFileLimit.count()));
    } else if (*answer) {
      fault(s, SoakFailure::PickedFileSent,
            fmt::format("picked in session {}: sent ({})", held->opened_in, (*answer)->dump()));
    } else if (answer->error() != kRefused) {
      fault(s, SoakFailure::PickedFileSent,
            fmt::format("picked in session {}: answered \"{}\"", held->opened_in, answer->error()));
    }
    auto texts = d_.eval("viewer.summary('files').texts");
    if (texts && texts->dump().find(held->name) != std::string::npos) {
      fault(s, SoakFailure::PickedFileSent,
            fmt::format("picked in session {}: its offer reached the viewer of session {}", held->opened_in,
                        s.number));
    }
  }

  // ---- ends ----

  // "Bitir" → "Evet, bitir": the full end; the next session needs a new code.
  void person_ends(SoakSession& s) {
    teardown(s, Json::object());
    (void)d_.eval("viewer.stop()");
    link_ = Link::None;
  }

  // The viewer's bye reaches the page, which ends the stream and keeps the code.
  void viewer_says_bye(SoakSession& s) {
    if (!bye_reaches_page(s)) return person_ends(s);
    teardown(s, keep_signaling());
    (void)d_.eval("viewer.stop()");
    link_ = Link::Open;
  }

  bool bye_reaches_page(SoakSession& s) {
    const std::size_t byes = relayed_byes();
    d_.viewer_says_bye();
    if (eventually([&] { return relayed_byes() > byes; }, kRelayLimit, 5ms)) return true;
    fault(s, SoakFailure::Harness, "the viewer's bye did not reach the page");
    return false;
  }

  // As the page does in unattended mode: the relayed bye starts the teardown,
  // and the next technician's start follows at once, not awaiting it. The
  // old session's controller is slow to let go, by turns within the
  // teardown's limit for it and beyond.
  void bye_then_start_at_once(SoakSession& s) {
    s.slowed_release_ms = at_once_ends_++ % 2 == 0 ? random_ms(500, 2500) : random_ms(5500, 7000);
    rig_.slow_release_of_current_controllers(std::chrono::milliseconds(s.slowed_release_ms));
    if (!bye_reaches_page(s)) return person_ends(s);
    const std::size_t stopped = events("streaming-stopped");
    const auto t0 = Clock::now();
    PendingCall teardown = d_.begin_disconnect(keep_signaling());
    pending_start_ = d_.begin_start_streaming(start_monitor(s.number + 1));
    pending_start_at_ = Clock::now();
    (void)d_.eval("viewer.stop()");
    link_ = Link::Open;
    // The next session is publishing meanwhile: only the old one's answer
    // and its "streaming-stopped" are this session's to check.
    if (!teardown_answered(s, keep_signaling(), teardown, t0)) return;
    const auto n = events("streaming-stopped") - stopped;
    if (n != 1) fault(s, SoakFailure::StoppedNotOnce, fmt::format("{} times", n));
  }

  // The person switches monitors and stops at the same moment, in either
  // order: both answer, and nothing of the stream is left, neither of the
  // switch.
  void switch_during_stop(SoakSession& s) {
    const std::size_t stopped = events("streaming-stopped");
    const Json to{{"monitorId", 1 - monitor_}};
    const bool switch_first = switch_stops_++ % 2 == 0;
    const auto t0 = Clock::now();
    PendingCall switched, teardown;
    if (switch_first) switched = d_.begin_call("switch_monitor", to);
    teardown = d_.begin_disconnect(Json::object());
    if (!switch_first) switched = d_.begin_call("switch_monitor", to);
    const bool answered = teardown_answered(s, Json::object(), teardown, t0);
    if (!switched.wait(kSwitchLimit)) {
      fault(s, SoakFailure::SwitchFailed,
            fmt::format("switch_monitor {} the stop did not answer within {} s",
                        switch_first ? "before" : "after", kSwitchLimit.count()));
    }
    if (answered) settled(s, stopped, false);
    (void)d_.eval("viewer.stop()");
    link_ = Link::None;
  }

  // The viewer goes without a bye. On "disconnected" the page waits out its
  // grace; a new viewer joins within it and the page ends the old stream.
  void vanish_and_rejoin(SoakSession& s) {
    const std::size_t seen = events("ice-state");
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
    PendingCall start = d_.begin_call(
        "start_streaming", Json{{"monitorId", 0}, {"sessionCode", std::string(AdhocDriver::kCode)}});
    std::this_thread::sleep_for(std::chrono::milliseconds(random_ms(0, turn_delay + int(typical_start))));
    d_.viewer_says_bye();
    if (!eventually([&] { return relayed_byes() > byes; }, kRelayLimit, 5ms)) {
      fault(s, SoakFailure::Harness, "the viewer's bye did not reach the page");
    }
    const auto stopped = events("streaming-stopped");
    const bool answered = timed_teardown(s, keep_signaling());
    auto started = start.wait(o_.start_bound);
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
    return teardown_answered(s, args, d_.begin_disconnect(args), t0);
  }

  bool teardown_answered(SoakSession& s, const Json& args, const PendingCall& teardown,
                         Clock::time_point t0) {
    auto answer = teardown.wait(o_.hang_limit);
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
    const auto stopped = events("streaming-stopped") - stopped_before;
    if (stopped != 1) fault(s, SoakFailure::StoppedNotOnce, fmt::format("{} times", stopped));
  }

  static constexpr std::string_view kPausedChanged = "input-paused-changed";

  SoakRig& rig_;
  AdhocDriver& d_;
  const SoakOptions& o_;
  std::mt19937 rng_;
  CpuLoad load_;
  Link link_ = Link::None;
  // The monitor the current session streams.
  int monitor_ = 0;
  int presses_ = 0;
  int at_once_ends_ = 0;
  int switch_stops_ = 0;
  // The next session's start, dispatched behind the last teardown.
  PendingCall pending_start_;
  Clock::time_point pending_start_at_;
  std::unique_ptr<HeldPicker> held_;
  std::vector<double> start_times_;
  std::vector<double> at_once_start_times_;
  SoakReport report_;
};

// How long a teardown waits for the input controller to let go.
const long kControllerDropLimitMs =
    std::chrono::duration_cast<std::chrono::milliseconds>(TeardownTimings{}.close_limit).count();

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
  for (int c : counts) n += c;
  return n;
}

int SoakReport::failed_sessions() const {
  return static_cast<int>(
      std::ranges::count_if(sessions, [](const SoakSession& s) { return !s.faults.empty(); }));
}

SoakReport run_soak(SoakRig& rig, const SoakOptions& options) { return SoakRun(rig, options).run(); }

std::string soak_session_line(const SoakSession& s, int planned) {
  std::string crossings;
  if (s.started_at_once) crossings += " started at once";
  if (s.slowed_release_ms > 0) crossings += fmt::format(" release slowed {} ms", s.slowed_release_ms);
  if (s.picker_across_end) crossings += " picker left open";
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
                       median(at_once), *std::ranges::max_element(at_once));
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
  if (run >= 11) {
    const double tenth = double(r.sessions[9].heap_kib) / 1024.0;
    const double last = double(r.sessions[run - 1].heap_kib) / 1024.0;
    out += fmt::format(
        "Heap in use after session 10: {:.2f} MiB, after session {}: {:.2f} MiB ({:+.1f} KiB a session)   goal "
        "within 1 MiB: {}\n",
        tenth, run, last, (last - tenth) * 1024.0 / double(run - 10), last - tenth <= 1.0 ? "met" : "MISSED");
  }
  return out;
}

// Numbers every input controller's engine as it is made; engines made up to
// a mark are slow to close.
struct SoakRig::ReleaseBrake {
  std::mutex mutex;
  std::uint64_t made = 0;
  std::uint64_t slow_up_to = 0;
  std::chrono::milliseconds delay{0};

  std::chrono::milliseconds delay_for(std::uint64_t number) {
    std::lock_guard lock(mutex);
    return number <= slow_up_to ? delay : std::chrono::milliseconds(0);
  }
};

namespace {

// The X11 engine, with a closing that takes as long as the brake says: the
// controller lets go of its display connection last, on the thread that
// drops it, so its whole release is that much slower.
class BrakedEngine final : public InputEngine {
 public:
  BrakedEngine(std::unique_ptr<InputEngine> inner, std::shared_ptr<SoakRig::ReleaseBrake> brake)
      : inner_(std::move(inner)), brake_(std::move(brake)) {
    std::lock_guard lock(brake_->mutex);
    number_ = ++brake_->made;
  }
  ~BrakedEngine() override { std::this_thread::sleep_for(brake_->delay_for(number_)); }

  InjectResult move_to(std::int32_t x, std::int32_t y) override { return inner_->move_to(x, y); }
  InjectResult button(platform::Button b, bool pressed) override { return inner_->button(b, pressed); }
  InjectResult wheel(WheelAxis axis, std::int32_t notches) override { return inner_->wheel(axis, notches); }
  InjectResult key(const platform::ComponentKey& k, bool pressed) override { return inner_->key(k, pressed); }
  InjectResult text(std::string_view utf8) override { return inner_->text(utf8); }
  void restore_keymap() override { inner_->restore_keymap(); }

 private:
  std::unique_ptr<InputEngine> inner_;
  std::shared_ptr<SoakRig::ReleaseBrake> brake_;
  std::uint64_t number_ = 0;
};

}  // namespace

std::expected<std::unique_ptr<SoakRig>, std::string> SoakRig::create(int width, int height) {
  // As the program does at its start: without it glibc's many arenas make
  // resident memory climb from session to session.
  limit_malloc_arenas();
  if (auto r = enter_veth_netns("10.77.0.1/24", "10.77.0.2/24"); !r)
    return std::unexpected("cannot make the network namespace: " + r.error());
  std::unique_ptr<SoakRig> rig(new SoakRig());
  // Received files go to a folder of the run's own.
  ::setenv("XDG_CONFIG_HOME", rig->config_dir_.path().c_str(), 1);
  std::ofstream(rig->config_dir_.path() / "user-dirs.dirs")
      << "XDG_DOWNLOAD_DIR=\"" << (rig->files_dir_.path() / "Downloads").string() << "\"\n";
  // Two monitors of different heights, so that the video's size tells them
  // apart, and a strip at the bottom of the lower one that lies in both.
  const int half = width / 2;
  rig->monitors_ = {ProbeRect{0, 0, half, height}, ProbeRect{half, 0, width - half, (height * 2 / 3) & ~1}};
  rig->strip_ = ProbeRect{0, rig->monitors_[1].height - 70, width, 50};
  try {
    rig->xvfb_.emplace(Xvfb::Options{.width = width, .height = height, .depth = 24, .extra_args = {"-br"}});
    rig->xvfb_->export_display();
    for (int i = 0; i < 2; ++i) {
      const ProbeRect& m = rig->monitors_[i];
      rig->xvfb_->add_monitor(i == 0 ? "left" : "right", m.width, m.height, m.x, m.y);
    }
    rig->animator_.emplace(rig->xvfb_->display(), width, height);
    rig->probe_.emplace(rig->xvfb_->display(), rig->strip_);
  } catch (const std::exception& e) {
    return std::unexpected(std::string("cannot start the screen: ") + e.what());
  }
  rig->brake_ = std::make_shared<ReleaseBrake>();
  InputControllerDefaults defaults;
  defaults.engine_factory = [brake =
                                 rig->brake_]() -> std::expected<std::unique_ptr<InputEngine>, std::string> {
    auto engine = platform::open_x11_input_engine();
    if (!engine) return std::unexpected(engine.error());
    return std::make_unique<BrakedEngine>(std::move(*engine), brake);
  };
  // No screen helper here: each command is injected by the controller itself.
  defaults.helper.socket_path = (rig->files_dir_.path() / "no-helper").string();
  set_input_controller_defaults(std::move(defaults));
  auto driver = AdhocDriver::create();
  if (!driver) return std::unexpected("cannot start the viewer: " + driver.error());
  rig->driver_ = std::move(*driver);
  return rig;
}

SoakRig::~SoakRig() {
  driver_.reset();
  set_input_controller_defaults({});
}

void SoakRig::slow_release_of_current_controllers(std::chrono::milliseconds delay) {
  std::lock_guard lock(brake_->mutex);
  brake_->slow_up_to = brake_->made;
  brake_->delay = delay;
}

}  // namespace tuvra::test
