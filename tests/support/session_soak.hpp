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
// Every session is checked, and each failure is counted by its kind: the
// answer's video section is sendonly with an SSRC, the viewer decodes a
// frame, the teardown answers within its bound, "streaming-stopped" comes
// once, and once it answered the stream's states are empty and no capture
// or encoder thread is left.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/adhoc_driver.hpp"
#include "support/x11_paint.hpp"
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
  Harness,             // the viewer or the test backend did not do its part
};
inline constexpr std::size_t kSoakFailureKinds = static_cast<std::size_t>(SoakFailure::Harness) + 1;
std::string_view soak_failure_text(SoakFailure kind);

enum class SessionEnd { PersonStops, ViewerBye, ByeDuringStart, RejoinDuringGrace };
std::string_view session_end_text(SessionEnd end);

struct SoakFault {
  SoakFailure kind;
  std::string detail;
};

struct SoakSession {
  int number = 0;  // from 1
  SessionEnd end = SessionEnd::PersonStops;
  bool loaded = false;
  std::vector<SoakFault> faults;
  std::optional<double> start_ms;  // start_streaming's answer
  double teardown_ms = 0;          // the slowest teardown of the session
  long rss_kib = 0;                // after the session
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

// Call from a plain thread (the driver's rule).
SoakReport run_soak(AdhocDriver& driver, const SoakOptions& options);
// Counts of each failure kind with the first case of each, the slowest
// teardown, start times, and resident memory over the sessions.
std::string soak_summary(const SoakReport& report);
// One line about one session.
std::string soak_session_line(const SoakSession& session, int planned);

// The machine a soak runs on: the program's allocator setting, a network
// namespace of this process with a veth pair, an Xvfb screen with moving
// content, and the driver with its browser.
class SoakRig {
 public:
  // Enters the namespace first: call before this process starts any thread.
  static std::expected<std::unique_ptr<SoakRig>, std::string> create(int width, int height);
  AdhocDriver& driver() { return *driver_; }

 private:
  SoakRig() = default;
  std::optional<Xvfb> xvfb_;
  std::optional<ScreenAnimator> animator_;
  std::unique_ptr<AdhocDriver> driver_;
};

}  // namespace tuvra::test
