// The ways a session of a session soak (session_soak.hpp) ends, as the page
// and the viewer bring them about, and what every end is checked for: the
// teardown's answer within its bound, one "streaming-stopped", and nothing
// of the stream left once it answered. Each end sets how the signalling
// stands for the next session.
#pragma once

#include <cstddef>

#include "json/strict.hpp"
#include "support/soak_context.hpp"

namespace tuvra::test::soak {

class Ends {
 public:
  explicit Ends(Context& run) : run_(run), rig_(run.rig), d_(run.driver), o_(run.options) {}

  // "Bitir" → "Evet, bitir": the full end; the next session needs a new code.
  void person_ends(SoakSession& s);
  // The viewer's bye reaches the page, which ends the stream and keeps the code.
  void viewer_says_bye(SoakSession& s);
  // As the page does in unattended mode: the relayed bye starts the teardown,
  // and the next technician's start follows at once, not awaiting it. The
  // old session's controller is slow to let go, by turns within the
  // teardown's limit for it and beyond.
  void bye_then_start_at_once(SoakSession& s);
  // The person switches monitors and stops at the same moment, in either
  // order: both answer, and nothing of the stream is left, neither of the
  // switch.
  void switch_during_stop(SoakSession& s);
  // The viewer goes without a bye. On "disconnected" the page waits out its
  // grace; a new viewer joins within it and the page ends the old stream.
  void vanish_and_rejoin(SoakSession& s);
  // The viewer says bye while start_streaming waits for its TURN answer (held
  // back for a while by the backend) or builds the stream. The page ends the
  // stream at once; a start that still succeeds after that belongs to an
  // ended session, and the page ends it too, but only after the checks: the
  // program's own teardown must not have left it behind.
  void bye_during_start(SoakSession& s);

 private:
  bool bye_reaches_page(SoakSession& s);
  void teardown(SoakSession& s, const json::Json& args);
  // False when it did not answer: the run cannot go on.
  bool timed_teardown(SoakSession& s, const json::Json& args);
  bool teardown_answered(SoakSession& s, const json::Json& args, const PendingCall& teardown,
                         Clock::time_point t0);
  // After a teardown's answer: its one "streaming-stopped", and within the
  // settle bound no state and no thread of the stream.
  void settled(SoakSession& s, std::size_t stopped_before, bool keep);

  Context& run_;
  SoakRig& rig_;
  AdhocDriver& d_;
  const SoakOptions& o_;
  int at_once_ends_ = 0;
  int switch_stops_ = 0;
};

}  // namespace tuvra::test::soak
