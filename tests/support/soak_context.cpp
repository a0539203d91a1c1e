/*
 * Implements the Context the soak's parts share: the constructor seeds the random sequence with
 * the options' seed and copies the plan, seed and teardown bound into the report; the helpers draw
 * delays, count the driver's events and wait for conditions.
 */
#include "support/soak_context.hpp"

#include "support/patience.hpp"

namespace tuvra::test::soak {

using namespace std::chrono_literals;

Context::Context(SoakRig& rig, const SoakOptions& o)
    : rig(rig), driver(rig.driver()), options(o), rng_(o.seed) {
  report.planned = o.sessions;
  report.seed = o.seed;
  report.teardown_bound = o.teardown_bound;
}

// Both ends are included; each draw advances rng_, so the same seed gives the same delays when the
// calls come in the same order.
int Context::random_ms(int low, int high) { return std::uniform_int_distribution<int>(low, high)(rng_); }

std::vector<EmittedEvent> Context::driver_events(std::string_view name) const {
  return driver.app().events_named(name);
}

std::size_t Context::events(std::string_view name) const { return driver_events(name).size(); }

std::size_t Context::relayed_byes() const {
  std::size_t n = 0;
  for (const auto& e : driver.app().events_named("relay"))
    n += e.payload["payload"].value("kind", "") == "bye";
  return n;
}

bool Context::wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  return eventually(
      [&] {
        // Forwarding before each check keeps the signalling moving while the wait polls every 20
        // ms.
        driver.forward();
        return pred();
      },
      limit, 20ms);
}

void fault(SoakSession& s, SoakFailure kind, std::string detail) {
  s.faults.push_back({kind, std::move(detail)});
}

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

}  // namespace tuvra::test::soak
