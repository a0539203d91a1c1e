/*
 * Checks one streaming soak session through the driver, the viewer page's JavaScript and the X
 * click probe. Each problem is recorded with fault under its SoakFailure kind, and checking goes
 * on where it still makes sense. stream waits for a relayed answer and a first decoded frame, then
 * lets the stream run for a random 200–1000 ms. After the input channel opens, check_session runs
 * the click, file, pause-across-switch and video checks in that order; the switch updates
 * run_.monitor for the checks after it. A picker held open in held_ outlives its session until
 * close_held_picker or let_go_of_held_picker releases it.
 */
#include "support/soak_checks.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

#include "input/controller.hpp"
#include "session/states.hpp"
#include "support/patience.hpp"
#include "support/thread_census.hpp"

namespace tuvra::test::soak {
namespace {

using json::Json;
using namespace std::chrono_literals;

// The lines of the SDP's first video section.
std::vector<std::string> video_section(const std::string& sdp) {
  // Only the first "m=video" section is collected: from its m= line up to the next m= line.
  std::vector<std::string> out;
  std::istringstream in(sdp);
  bool inside = false;
  for (std::string line; std::getline(in, line);) {
    // SDP lines end in CRLF; getline leaves the CR behind.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with("m=")) {
      // An m= line after the video section ends it; an m= line before it only resets inside.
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
    // direction keeps the last direction attribute seen, and only for the message.
    if (l == "a=sendonly" || l == "a=recvonly" || l == "a=sendrecv" || l == "a=inactive") direction = l;
    sendonly |= l == "a=sendonly";
    ssrc |= l.starts_with("a=ssrc:");
  }
  if (sendonly && ssrc) return std::nullopt;
  return fmt::format("answer of {} bytes, video section: {}, {}", sdp.size(), direction,
                     ssrc ? "with SSRC" : "no SSRC");
}

// Byte i of the files the soak sends either way (the viewer page's filePattern).
std::string file_pattern(std::size_t size) {
  std::string out(size, '\0');
  // Byte i is (7i + i/1024) mod 256; for example, i = 1025 gives (7175 + 1) mod 256 = 8.
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 7 + (i >> 10)) & 255);
  return out;
}

std::string file_content(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  // A missing file reads as empty, which never matches a pattern of at least one byte.
  return {std::istreambuf_iterator<char>(in), {}};
}

// As the viewer page hashes what it received.
std::uint32_t fnv1a(std::string_view bytes) {
  std::uint32_t hash = 0x811c9dc5;
  // 32-bit FNV-1a; the result must equal the hash the viewer page reports.
  for (unsigned char b : bytes) hash = (hash ^ b) * 0x01000193;
  return hash;
}

}  // namespace

bool Checks::stream(SoakSession& s) {
  // On timeout, the driver's errors at that moment explain the missing answer.
  if (!d_.pump([&] { return d_.answers() > 0; }, kAnswerLimit)) {
    auto errors = d_.errors();
    fault(s, SoakFailure::OfferRefused,
          errors.empty() ? std::string("no answer relayed") : Json(errors).dump());
    return false;
  }
  // A wrong video section is recorded, but the stream is still checked.
  if (auto wrong = video_fault(d_.last_answer())) fault(s, SoakFailure::AnswerWithoutVideo, *wrong);
  const bool decoded = d_.pump(
      [&] {
        // The peak of live encoder threads is sampled on each pump pass while waiting.
        run_.report.most_encoder_threads = std::max(run_.report.most_encoder_threads, live_encoder_threads());
        auto at = d_.eval("viewer.firstFrameAt");
        // firstFrameAt becomes a number once watchFirstFrame, set up in run_session, sees a frame.
        return at && at->is_number();
      },
      kFrameLimit);
  // Errors are looked at before the frame result, so a page error counts as OfferRefused even when
  // a frame came.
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
  // Pumping with a predicate that is never true just lets the session run for the whole span.
  const auto streaming = std::chrono::milliseconds(run_.random_ms(200, 1000));
  d_.pump([] { return false; }, streaming);
  if (!d_.errors().empty()) {
    fault(s, SoakFailure::OfferRefused, Json(d_.errors()).dump());
    return false;
  }
  return true;
}

void Checks::check_session(SoakSession& s) {
  // Without the input channel none of the checks below can run.
  if (auto open = d_.eval("viewer.waitOpen('input')"); !open) {
    fault(s, SoakFailure::Harness, "the input channel: " + open.error());
    return;
  }
  // The order matters: pause_across_switch moves run_.monitor, and the video check is meant for
  // after that switch.
  click_reaches_x(s, "after the start");
  files_cross(s);
  pause_across_switch(s);
  video_keeps_decoding(s, "after the switch");
}

// ---- input ----

Checks::Aim Checks::aim_at(int monitor) {
  // random_ms serves here as a random integer.
  const ProbeRect& m = rig_.monitor(monitor);
  const ProbeRect& strip = rig_.strip();
  // The point lies 20 px inside the monitor's sides and 10 px inside the strip's top and bottom,
  // with py relative to the monitor. Fractions aim at pixel centres: px 100 on a 1920-wide monitor
  // gives 100.5/1920. The expected click is in absolute X coordinates.
  const int px = run_.random_ms(20, m.width - 20);
  const int py = run_.random_ms(strip.y + 10, strip.y + strip.height - 10) - m.y;
  return Aim{(px + 0.5) / m.width, (py + 0.5) / m.height, ProbeClick{1, m.x + px, m.y + py}};
}

bool Checks::click(SoakSession& s, const Aim& aim) {
  const auto move = Json{{"kind", "mouse-move"}, {"x", aim.fx}, {"y", aim.fy}}.dump();
  const auto down = Json{{"kind", "mouse-button"}, {"button", "left"}, {"pressed", true}}.dump();
  const auto up = Json{{"kind", "mouse-button"}, {"button", "left"}, {"pressed", false}}.dump();
  std::string js;
  // Each message is encoded twice: once as JSON, then as a JS string literal, so viewer.send gets
  // the text.
  for (const auto& m : {move, down, up}) js += fmt::format("viewer.send('input', {});", Json(m).dump());
  if (auto sent = d_.eval(js); !sent) {
    fault(s, SoakFailure::Harness, "the viewer's click: " + sent.error());
    return false;
  }
  return true;
}

// The size of what the probe returns without waiting serves as the baseline count of clicks.
std::size_t Checks::clicks_so_far() { return rig_.probe().wait_for_clicks(SIZE_MAX, 0ms).size(); }

std::string Checks::click_text(const ProbeClick& c) { return fmt::format("({}, {})", c.x, c.y); }

bool Checks::click_reaches_x(SoakSession& s, std::string_view when) {
  const Aim aim = aim_at(run_.monitor);
  const std::size_t seen = clicks_so_far();
  if (!click(s, aim)) return false;
  std::vector<ProbeClick> clicks;
  // Only clicks after the baseline count. Each try waits up to 50 ms for one more click, until the
  // aimed point appears or kInputLimit ends.
  eventually(
      [&] {
        clicks = rig_.probe().wait_for_clicks(seen + 1, 50ms);
        return std::find(clicks.begin() + seen, clicks.end(), aim.at) != clicks.end();
      },
      kInputLimit, 0ms);
  // This is rechecked on the last list because the result of eventually is not kept.
  if (std::find(clicks.begin() + seen, clicks.end(), aim.at) != clicks.end()) return true;
  // A click that never came is told apart from one that landed elsewhere; the latter reports the
  // last click seen.
  if (clicks.size() == seen) {
    fault(s, SoakFailure::InputLost,
          fmt::format("{} on monitor {}: no click within {} s", when, run_.monitor, kInputLimit.count()));
  } else {
    fault(s, SoakFailure::InputLost,
          fmt::format("{} on monitor {}: aimed at {}, X saw it at {}", when, run_.monitor, click_text(aim.at),
                      click_text(clicks.back())));
  }
  return false;
}

// ---- pause ----

bool Checks::press_pause(SoakSession& s, bool pausing) {
  static const std::vector<std::string> kCtrlAltP{"Control_L", "Alt_L", "p"};
  static const std::vector<std::string> kCtrlAltPause{"Control_L", "Alt_L", "Pause"};
  // presses_ counts calls for the whole run, so the two chords take turns across sessions.
  const bool with_p = presses_++ % 2 == 0;
  const std::string_view name = with_p ? "Ctrl+Alt+P" : "Ctrl+Alt+Pause";
  // The count before pressing makes the event at index before the one this press caused.
  const std::size_t before = run_.events(kPausedChanged);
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
  const auto said = run_.driver_events(kPausedChanged)[before].payload;
  if (said != Json{{"paused", pausing}}) {
    fault(
        s, SoakFailure::BannerOutOfStep,
        fmt::format("{} to {}: \"{}\" {}", name, pausing ? "pause" : "resume", kPausedChanged, said.dump()));
    return false;
  }
  return true;
}

void Checks::pause_across_switch(SoakSession& s) {
  if (!press_pause(s, true)) return;
  // Toggles between monitors 0 and 1.
  const int to = 1 - run_.monitor;
  auto switched = d_.call("switch_monitor", {{"monitorId", to}}, kSwitchLimit);
  if (!switched) {
    fault(s, SoakFailure::SwitchFailed,
          fmt::format("switch_monitor to {} while paused: {}", to, switched.error()));
    (void)press_pause(s, false);
    return;
  }
  // run_.monitor changes only after a successful switch, so later aims use the monitor actually
  // shown.
  run_.monitor = to;
  s.switched_while_paused = true;
  const ProbeRect& m = rig_.monitor(to);
  const ScreenRect wanted{m.x, m.y, static_cast<std::uint32_t>(m.width),
                          static_cast<std::uint32_t>(m.height)};
  // The input controller's rect must equal the new monitor's before the paused click is tried. A
  // session without a controller yields nullopt and keeps waiting.
  if (!run_.wait_until([&] { return controller_rect() == wanted; }, kSwitchLimit)) {
    fault(s, SoakFailure::SwitchFailed,
          fmt::format("the input of monitor {} was not in place within {} s", to, kSwitchLimit.count()));
  } else {
    const Aim aim = aim_at(to);
    const std::size_t seen = clicks_so_far();
    if (click(s, aim)) {
      // While paused, any new click within paused_watch is a fault.
      const auto clicks = rig_.probe().wait_for_clicks(seen + 1, o_.paused_watch);
      if (clicks.size() > seen) {
        fault(
            s, SoakFailure::PauseLost,
            fmt::format("after the switch to monitor {}: the technician's click aimed at {} reached X at {}",
                        to, click_text(aim.at), click_text(clicks[seen])));
      }
    }
  }
  const auto said = run_.driver_events(kPausedChanged);
  // Events were cleared when the session began, so the pause should be the only "paused-changed"
  // so far; a switch must not add one or flip it.
  if (said.size() != 1 || said[0].payload != Json{{"paused", true}}) {
    std::vector<Json> payloads;
    for (const auto& e : said) payloads.push_back(e.payload);
    fault(s, SoakFailure::BannerOutOfStep,
          fmt::format("after the switch while paused: \"{}\" {}", kPausedChanged, Json(payloads).dump()));
  }
  const bool resumed = press_pause(s, false);
  // The viewer's video must take the new monitor's size; this is checked whether or not the resume
  // worked.
  if (!run_.wait_until([&] { return video_size() == Json::array({m.width, m.height}); }, kSwitchLimit)) {
    fault(s, SoakFailure::SwitchFailed,
          fmt::format("monitor {} ({}x{}) did not show within {} s; the video is {}", to, m.width, m.height,
                      kSwitchLimit.count(), video_size().dump()));
  }
  // The click is checked only after a resume that worked, since a paused click must not reach X.
  if (resumed) click_reaches_x(s, "after the resume");
}

std::optional<ScreenRect> Checks::controller_rect() const {
  // try_lock does not wait; a busy slot gives nullopt, and the caller's wait_until simply tries
  // again.
  auto session = d_.ctx().states.owner->current();
  if (!session) return std::nullopt;
  auto slot = session->input->try_lock();
  if (!slot || !(*slot)->controller) return std::nullopt;
  return (*slot)->controller->rect();
}

// ---- video ----

Json Checks::video_size() {
  auto size = d_.eval("viewer.videoSize()");
  return size ? *size : Json();
}

std::optional<std::uint64_t> Checks::frames_decoded() {
  auto stats = d_.eval("viewer.stats()");
  // Fails when the stats call fails or has no inbound object; a missing framesDecoded reads as 0.
  if (!stats || !(*stats)["inbound"].is_object()) return std::nullopt;
  return (*stats)["inbound"].value("framesDecoded", std::uint64_t{0});
}

std::optional<std::uint64_t> Checks::next_frame(std::uint64_t after) {
  std::optional<std::uint64_t> now;
  run_.wait_until(
      [&] {
        now = frames_decoded();
        return now && *now > after;
      },
      kFrameLimit);
  // Gives the count once it exceeds after; otherwise nullopt after kFrameLimit.
  if (now && *now > after) return now;
  return std::nullopt;
}

void Checks::video_keeps_decoding(SoakSession& s, std::string_view after) {
  const auto start = frames_decoded();
  // An unreadable start counts as 0, so any decoded frame passes this first step.
  auto first = next_frame(start.value_or(0));
  if (!first) {
    return fault(s, SoakFailure::VideoStalled,
                 fmt::format("{}: no new frame within {} s (decoded {})", after, kFrameLimit.count(),
                             start ? std::to_string(*start) : "?"));
  }
  // Frames must come right away and still come after video_watch; a stream that stalls in between
  // fails the second step.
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

void Checks::files_cross(SoakSession& s) {
  const std::string id = fmt::format("v-{}", s.number);
  const std::string name = fmt::format("soak-{}.bin", s.number);
  // Sizes grow by session number (kFileSize + 1, + 2, ...), so each session's file differs.
  const std::size_t size = kFileSize + static_cast<std::size_t>(s.number);
  // These counts are baselines, so the waits below look only for this session's new events.
  const std::size_t offers = run_.events("file-offer"), received = run_.events("file-received");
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
  // The doubled braces give literal braces in the JS; the chunks are 16000 bytes, and "file-done"
  // follows once all are sent.
  const std::string send = fmt::format(
      "viewer.sendFileChunks('files', {}, {}, 16000).then(() => "
      "viewer.send('files', JSON.stringify({{kind: 'file-done', id: {}}})))",
      Json(id).dump(), size, Json(id).dump());
  if (auto sent = d_.eval(send); !sent)
    return fault(s, SoakFailure::Harness, "the viewer's file: " + sent.error());
  if (!d_.app().wait_for("file-received", received + 1, kFileLimit)) {
    std::string failed;
    for (const auto& e : run_.driver_events("file-failed")) failed += " " + e.payload.dump();
    return fault(s, SoakFailure::FileLost,
                 fmt::format("the viewer's file did not arrive within {} s{}", kFileLimit.count(), failed));
  }
  // The event at index received is this file's arrival; a payload without a path gives an empty
  // path.
  const std::filesystem::path path = run_.driver_events("file-received")[received].payload.value("path", "");
  // The file is compared with a fresh pattern and removed whatever the result.
  const bool same = file_content(path) == file_pattern(size);
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
  if (!same)
    return fault(s, SoakFailure::FileLost,
                 fmt::format("the viewer's file arrived altered at {}", path.string()));

  const std::filesystem::path mine = rig_.files_dir() / fmt::format("to-viewer-{}.bin", s.number);
  const std::string content = file_pattern(size);
  // The picker is scripted to return this file, and the file is removed once the call has
  // answered.
  std::ofstream(mine, std::ios::binary) << content;
  d_.app().script_picker(mine);
  auto sent = d_.call("pick_and_send_file", Json::object(), kFileLimit);
  std::filesystem::remove(mine, ignored);
  if (!sent) return fault(s, SoakFailure::FileLost, "pick_and_send_file: " + sent.error());
  Json got;
  const bool arrived = run_.wait_until(
      [&] {
        auto file = d_.eval("viewer.receivedFile('files')");
        got = file ? *file : Json();
        // Waits until the viewer reports at least size bytes; the check below then needs an exact
        // size, the matching hash and in-order chunks.
        return got.is_object() && got.value("bytes", std::size_t{0}) >= size;
      },
      kFileLimit);
  if (!arrived || !got.is_object() || got.value("bytes", std::size_t{0}) != size ||
      got.value("hash", std::uint32_t{0}) != fnv1a(content) || !got.value("inOrder", false)) {
    fault(s, SoakFailure::FileLost, fmt::format("the person's file reached the viewer as {}", got.dump()));
  }
}

void Checks::hold_picker(SoakSession& s) {
  // The picker is scripted to block until close is set. begin_call does not wait, so the call
  // stays pending across the session's end.
  auto held = std::make_unique<HeldPicker>();
  held->opened_in = s.number;
  held->name = fmt::format("picked-in-session-{}.txt", s.number);
  const std::filesystem::path file = rig_.files_dir() / held->name;
  std::ofstream(file) << "for the technician of session " << s.number << " only";
  const int opened = d_.app().pickers_opened.load();
  d_.app().script_picker(file, held->close.get_future().share());
  held->answer = d_.begin_call("pick_and_send_file", Json::object());
  // The picker counts as open once pickers_opened rises above its earlier value.
  const bool open = eventually([&] { return d_.app().pickers_opened.load() > opened; }, kRelayLimit, 5ms);
  // The script is cleared so that later pickers do not block.
  d_.app().script_picker(std::nullopt);
  if (!open) {
    fault(s, SoakFailure::Harness, "the file picker did not open");
    // Unblocks a picker that may still open late; the held entry is dropped and held_ stays empty.
    held->close.set_value();
    return;
  }
  s.picker_across_end = true;
  // Stored only once open; run() closes it in the next session at the latest.
  held_ = std::move(held);
}

void Checks::close_held_picker(SoakSession& s) {
  // Moving out empties held_, so held_picker() is null afterwards.
  auto held = std::move(held_);
  held->close.set_value();
  auto answer = held->answer.wait(kFileLimit);
  constexpr std::string_view kRefused = "file not sent: the session in which it was picked has ended";
  // Only a refusal with exactly this text passes; no answer, a sent file or another error is each
  // a fault.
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
  // The file's name showing up in the viewer's file texts means the offer crossed into a later
  // session.
  if (texts && texts->dump().find(held->name) != std::string::npos) {
    fault(s, SoakFailure::PickedFileSent,
          fmt::format("picked in session {}: its offer reached the viewer of session {}", held->opened_in,
                      s.number));
  }
}

void Checks::let_go_of_held_picker() {
  // Unlike close_held_picker, nothing is checked: the picker is unblocked and its answer awaited
  // so the call does not outlive the run.
  if (!held_) return;
  held_->close.set_value();
  (void)held_->answer.wait(kFileLimit);
}

}  // namespace tuvra::test::soak
