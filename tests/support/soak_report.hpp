// What a session soak (session_soak.hpp) finds: each session's record with
// its faults, each fault counted by its kind, and the texts that show them:
// a line per session and the summary of a run.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// Counts of each failure kind with the first case of each, the slowest
// teardown, start times, and resident memory over the sessions.
std::string soak_summary(const SoakReport& report);
// One line about one session.
std::string soak_session_line(const SoakSession& session, int planned);
// The middle value; 0 of none.
double soak_median(std::vector<double> values);

}  // namespace tuvra::test
