// What the parts of one session soak share (session_soak.hpp): the rig and
// its driver, the options, the one random sequence every choice is drawn
// from in turn, the report being written, and what one session leaves for
// the next.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "support/adhoc_driver.hpp"
#include "support/session_soak.hpp"

namespace tuvra::test::soak {

using Clock = std::chrono::steady_clock;

// Long enough for a loaded machine; only a fault reaches them.
inline constexpr auto kRelayLimit = std::chrono::seconds(5);
inline constexpr auto kSwitchLimit = std::chrono::seconds(20);

// How the signalling session stands between two sessions.
enum class Link {
  None,    // no signalling: the person asks for a new code
  Open,    // signalling kept after the viewer's bye: a new viewer joins on the same code
  Joined,  // a new viewer joined already (during the grace); the person accepts it
};

// Sessions start on the two monitors by turns.
inline int start_monitor(int number) { return number % 2; }

class Context {
 public:
  Context(SoakRig& rig, const SoakOptions& options);

  int random_ms(int low, int high);
  std::vector<EmittedEvent> driver_events(std::string_view name) const;
  std::size_t events(std::string_view name) const;
  std::size_t relayed_byes() const;
  // Waits for pred while the driver goes on carrying the signalling.
  bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit);

  SoakRig& rig;
  AdhocDriver& driver;
  const SoakOptions& options;
  SoakReport report;
  Link link = Link::None;
  // The monitor the current session streams.
  int monitor = 0;
  // The next session's start, dispatched behind the last teardown.
  PendingCall pending_start;
  Clock::time_point pending_start_at;
  // How long start_streaming took, of the sessions started by the person.
  std::vector<double> start_times;

 private:
  std::mt19937 rng_;
};

void fault(SoakSession& s, SoakFailure kind, std::string detail);
double ms_since(Clock::time_point t);

}  // namespace tuvra::test::soak
