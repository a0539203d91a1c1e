// The WebRTC stack's first-use work, done once per process ahead of the first
// stream: initialising the stack (a scan of every plugin while the user's
// plugin registry is not cached yet), loading the plugins a stream uses and
// making the DTLS certificate that every peer of the process shares. Each of
// these takes from a tenth of a second to several seconds the first time;
// left to the first stream, they fall between the person's click and the
// first frame, and the initialisation holds a runtime thread meanwhile.
#pragma once

#include <expected>
#include <functional>
#include <string>

#include "rt/runtime.hpp"

namespace tuvra {

// Starts the work on a thread of its own ("stack-warm-up"); only the first
// call does anything.
void start_stack_warm_up();

// Waits until the work is done, starting it if nobody has, without holding a
// runtime thread; the initialisation's error text when it failed. Every peer
// is built only after it.
//
// The work is given `limit` from when it began, not from each wait: past
// that it counts as hung, and every wait fails at once until the work ends
// (later ones then find its outcome). It is never run a second time: the
// stack's initialisation is once per process, and a second one would only
// queue behind the hung one.
rt::Task<std::expected<void, std::string>> stack_ready(rt::Duration limit);

// The work itself, blocking: the initialisation's error text when it failed;
// the rest is best effort.
std::expected<void, std::string> warm_up_stack();

// Replaces the work that start_stack_warm_up runs (tests slow it down); only
// before the work has started. Work that does not end in warm_up_stack leaves
// the stack unusable.
void set_stack_warm_up_work(std::function<std::expected<void, std::string>()> work);

}  // namespace tuvra
