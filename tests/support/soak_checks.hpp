// What a session soak (session_soak.hpp) checks in a session that streams:
// the stream coming up, the technician's clicks reaching X where they were
// aimed, the pause hotkeys and the banner across a monitor switch, the video
// going on, a small file each way, and a file picker left open across a
// session's end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "input/pipe_client.hpp"
#include "json/strict.hpp"
#include "support/soak_context.hpp"

namespace tuvra::test::soak {

class Checks {
 public:
  explicit Checks(Context& run) : run_(run), rig_(run.rig), d_(run.driver), o_(run.options) {}

  // A picker the person left open, with the file it will close with.
  struct HeldPicker {
    int opened_in = 0;
    std::string name;
    std::promise<void> close;
    PendingCall answer;
  };

  // The answer, the first decoded frame, then a little streaming. False when
  // the stream did not come up.
  bool stream(SoakSession& s);
  // What every session that streams must do, whatever came before it.
  void check_session(SoakSession& s);
  // The person opens the picker and leaves it open while the session ends.
  void hold_picker(SoakSession& s);
  // The picker left open in an earlier session closes with its file, once
  // this one runs: it must be refused, and reach no viewer.
  void close_held_picker(SoakSession& s);
  // The picker left open, if one is.
  const HeldPicker* held_picker() const { return held_.get(); }
  // The run stopped with a picker open: let it go, or its wait holds the runtime's pool.
  void let_go_of_held_picker();

 private:
  // A click the viewer aims at a point of the probe strip on one monitor: the
  // fractions it sends and the root pixel they must land on.
  struct Aim {
    double fx, fy;
    ProbeClick at;
  };

  // Limits of the checks; only a fault reaches them.
  static constexpr auto kAnswerLimit = std::chrono::seconds(20);
  static constexpr auto kFrameLimit = std::chrono::seconds(20);
  static constexpr auto kInputLimit = std::chrono::seconds(10);
  static constexpr auto kHotkeyLimit = std::chrono::seconds(10);
  static constexpr auto kFileLimit = std::chrono::seconds(20);
  static constexpr std::size_t kFileSize = 20000;
  static constexpr std::string_view kPausedChanged = "input-paused-changed";

  // ---- input ----
  Aim aim_at(int monitor);
  // The viewer moves to the point and clicks there.
  bool click(SoakSession& s, const Aim& aim);
  // Clicks the probe has seen from now on, after reading what is pending.
  std::size_t clicks_so_far();
  static std::string click_text(const ProbeClick& c);
  // A click of the technician's reaches X where it was aimed, on the monitor streamed.
  bool click_reaches_x(SoakSession& s, std::string_view when);

  // ---- pause ----
  // The person presses a pause hotkey on the keyboard, the two by turns; it
  // must toggle the pause and tell the page so.
  bool press_pause(SoakSession& s, bool pausing);
  // The person pauses, then switches monitors: the new monitor's input takes
  // the pause, so X sees nothing of the technician and the banner still says
  // paused; the next press resumes, and the technician's click lands on the
  // new monitor.
  void pause_across_switch(SoakSession& s);
  // The rectangle of the controller in the input slot; empty without one.
  std::optional<ScreenRect> controller_rect() const;

  // ---- video ----
  json::Json video_size();
  std::optional<std::uint64_t> frames_decoded();
  // Waits for the viewer to decode a frame past `after`; the count then.
  std::optional<std::uint64_t> next_frame(std::uint64_t after);
  // Frames keep coming: new ones right after the crossing and again once the
  // watch is over. A loaded machine may hold the video up for a moment; a
  // stream whose loop has ended brings no frame ever again.
  void video_keeps_decoding(SoakSession& s, std::string_view after);

  // ---- files ----
  // A small file each way: the viewer's, which the person accepts, and one
  // the person picks for the viewer.
  void files_cross(SoakSession& s);

  Context& run_;
  SoakRig& rig_;
  AdhocDriver& d_;
  const SoakOptions& o_;
  int presses_ = 0;
  std::unique_ptr<HeldPicker> held_;
};

}  // namespace tuvra::test::soak
