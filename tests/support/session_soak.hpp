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
//
// Its parts: session_soak.cpp runs the blocks and each session's course,
// soak_checks.* checks a streaming session, soak_ends.* ends one,
// soak_context.* is what they share; soak_report.* counts and shows what
// was found, and soak_rig.* is the machine it runs on.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "support/soak_report.hpp"
#include "support/soak_rig.hpp"

namespace tuvra::test {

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

// Call from a plain thread (the driver's rule).
SoakReport run_soak(SoakRig& rig, const SoakOptions& options);

}  // namespace tuvra::test
