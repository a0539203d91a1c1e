// A soak of whole ad-hoc sessions in one process, shared by the soak
// benchmark (bench/soak.cpp) and its short form among the e2e tests. Through
// AdhocDriver it plays the page as the page acts on its events, with a real
// browser as the viewer: a viewer joins, the person accepts, start_streaming,
// the viewer's offer and candidates, the stream, then an end. The ends take
// turns between the person's stop and the viewer's bye; now and then the
// viewer says bye while the start still runs, or it vanishes without a word
// and a new viewer joins while the page waits out the grace after
// "disconnected". Sessions run in blocks, quiet and loaded by turns: in a
// loaded block busy processes hold every CPU but two.
//
// Mixed into them are the places where two sessions, or a session and the
// person, cross:
//  - a bye followed at once by the next start, as the page does in
//    unattended mode on a relayed bye and the next "peer-joined": the
//    teardown is dispatched and, without awaiting it, the start; the old
//    session's input controller is slow to let go;
//  - a monitor switch while the person has paused the technician's input
//    (every session);
//  - a switch dispatched together with the person's stop;
//  - a file picker left open across the end of a session, closed with a file
//    once the next session streams.
//
// Every session is checked, and each failure is counted by its kind: the
// answer's video section is sendonly with an SSRC, the viewer decodes a
// frame, the viewer's clicks reach X at their place, the pause hotkeys toggle
// and the banner event follows them, nothing reaches X while paused (also
// across a switch), a small file crosses each way, the video keeps decoding
// after the switch, the teardown answers within its bound,
// "streaming-stopped" comes once, and once it answered the stream's states
// are empty and no capture or encoder thread is left.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/adhoc_driver.hpp"
#include "support/temp_dir.hpp"
#include "support/x11_paint.hpp"
#include "support/x11_probe.hpp"
#include "support/xvfb.hpp"

namespace tuvra::test {

enum class SoakFailure {
  SessionOpen,         // start_signaling, the code, the join or confirm_peer failed
  StartFailed,         // start_streaming answered an error
  StartUnanswered,     // start_streaming did not answer within its bound
  OfferRefused,        // receive_offer or a candidate failed, or no answer was relayed
  AnswerWithoutVideo,  // the answer's video section is not sendonly with an SSRC
  NoFrame,             // the viewer decoded no frame
  VanishUnnoticed,     // no ICE state told of a viewer that had vanished
  StreamLost,          // "streaming-failed", or "disconnected" of the signalling
  TeardownSlow,        // disconnect_streaming answered after its bound
  TeardownHung,        // disconnect_streaming did not answer at all
  TeardownRefused,     // disconnect_streaming answered an error
  StoppedNotOnce,      // "streaming-stopped" did not come exactly once for a teardown
  StateLeft,           // a stream state was not empty after the teardown
  CaptureThreadLeft,   // a screen-capture thread outlived the teardown
  EncoderThreadLeft,   // an encoder thread outlived the teardown
  InputLost,           // a click the viewer sent on "input" did not reach X at its place
  PauseHotkeyDead,     // a press of a pause hotkey brought no "input-paused-changed"
  PauseLost,           // X saw the technician's input while the person had paused it
  BannerOutOfStep,     // "input-paused-changed" said otherwise than the presses made it
  SwitchFailed,        // switch_monitor failed or did not answer, or its monitor never showed
  VideoStalled,        // the viewer's video stopped decoding after a crossing
  FileLost,            // a small file did not cross the "files" channel, one way or the other
  PickedFileSent,      // a file picked in an ended session was sent, or was not refused as such
  Harness,             // the viewer, the test backend or the test's display did not do its part
};
inline constexpr std::size_t kSoakFailureKinds = static_cast<std::size_t>(SoakFailure::Harness) + 1;
std::string_view soak_failure_text(SoakFailure kind);

enum class SessionEnd {
  PersonStops,
  ViewerBye,
  ByeDuringStart,
  RejoinDuringGrace,
  ByeThenStartAtOnce,  // the next session's start is dispatched right behind this teardown
  SwitchDuringStop,    // switch_monitor and the person's stop dispatched together
};
std::string_view session_end_text(SessionEnd end);

struct SoakFault {
  SoakFailure kind;
  std::string detail;
};

struct SoakSession {
  int number = 0;  // from 1
  SessionEnd end = SessionEnd::PersonStops;
  bool loaded = false;
  // This session's start was dispatched right behind the last one's teardown.
  bool started_at_once = false;
  // How long this session's input controller took to let go at its end
  // (ByeThenStartAtOnce); 0 when not slowed.
  int slowed_release_ms = 0;
  // A file picker opened in this session stayed open across its end.
  bool picker_across_end = false;
  // The monitor switch while paused was made.
  bool switched_while_paused = false;
  std::vector<SoakFault> faults;
  std::optional<double> start_ms;  // start_streaming's answer
  double teardown_ms = 0;          // the slowest teardown of the session
  long rss_kib = 0;                // after the session
  long heap_kib = 0;               // in use on the heap after the session
};

struct SoakOptions {
  int sessions = 200;
  // Sessions per block; quiet and loaded blocks take turns, quiet first.
  int block = 10;
  // CPUs without a busy process in a loaded block.
  int spared_cpus = 2;
  std::uint32_t seed = 1;
  // The bounds the program must keep.
  std::chrono::milliseconds start_bound = std::chrono::seconds(15);
  std::chrono::milliseconds teardown_bound = std::chrono::seconds(10);
  // How long after the teardown's answer the stream's threads may still run
  // (the streaming loop notices the closed switch channel on its next pass).
  std::chrono::milliseconds settle_bound = std::chrono::seconds(5);
  // A teardown with no answer by then is taken for one that never ends; the
  // run stops there, since the program cannot start another session.
  std::chrono::milliseconds hang_limit = std::chrono::seconds(45);
  // How long the video must keep decoding after a crossing: frames come at
  // its start and still come at its end.
  std::chrono::seconds video_watch = std::chrono::seconds(3);
  // How long X is watched for the technician's input while paused.
  std::chrono::milliseconds paused_watch = std::chrono::milliseconds(1000);
  // Called after each session, e.g. to show progress.
  std::function<void(const SoakSession&)> on_session;
};

struct SoakReport {
  int planned = 0;
  int busy_cpus = 0;  // busy processes in a loaded block
  std::uint32_t seed = 0;
  std::chrono::milliseconds teardown_bound{};
  std::vector<SoakSession> sessions;
  std::array<int, kSoakFailureKinds> counts{};
  bool wedged = false;           // the run stopped at a teardown that never ended
  int most_encoder_threads = 0;  // seen while a stream ran

  int count(SoakFailure kind) const { return counts[static_cast<std::size_t>(kind)]; }
  int failures() const;
  int failed_sessions() const;
};

class SoakRig;
// Call from a plain thread (the driver's rule).
SoakReport run_soak(SoakRig& rig, const SoakOptions& options);
// Counts of each failure kind with the first case of each, the slowest
// teardown, start times, and resident memory over the sessions.
std::string soak_summary(const SoakReport& report);
// One line about one session.
std::string soak_session_line(const SoakSession& session, int planned);

// The machine a soak runs on: the program's allocator setting, a network
// namespace of this process with a veth pair, an Xvfb screen with two
// monitors of different heights and moving content, a probe window over a
// strip at the bottom of both monitors, a private download folder, input
// controllers whose release the soak can slow down, and the driver with its
// browser.
class SoakRig {
 public:
  // Enters the namespace first: call before this process starts any thread.
  static std::expected<std::unique_ptr<SoakRig>, std::string> create(int width, int height);
  ~SoakRig();
  AdhocDriver& driver() { return *driver_; }
  const std::string& display() const { return xvfb_->display(); }
  ProbeWindow& probe() { return *probe_; }
  // The monitors as list_monitors numbers them (0 and 1).
  const ProbeRect& monitor(int index) const { return monitors_[index]; }
  // Where the probe window takes the clicks, in root pixels.
  const ProbeRect& strip() const { return strip_; }
  // Where the soak keeps the files it sends.
  const std::filesystem::path& files_dir() const { return files_dir_.path(); }
  // Every input controller made so far takes `delay` to let go of its
  // display connection when it is dropped; later ones do not.
  void slow_release_of_current_controllers(std::chrono::milliseconds delay);

  struct ReleaseBrake;

 private:
  SoakRig() = default;
  std::shared_ptr<ReleaseBrake> brake_;
  TempDir config_dir_{"tuvra-soak-config"};
  TempDir files_dir_{"tuvra-soak-files"};
  std::array<ProbeRect, 2> monitors_{};
  ProbeRect strip_{};
  std::optional<Xvfb> xvfb_;
  std::optional<ScreenAnimator> animator_;
  std::optional<ProbeWindow> probe_;
  std::unique_ptr<AdhocDriver> driver_;
};

}  // namespace tuvra::test
