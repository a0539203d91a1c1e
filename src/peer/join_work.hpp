// Work the program starts the moment a viewer asks to join, so that it is
// done by the time the person has accepted and the stream starts. The
// signalling client's "peer-joined" and the unattended event task's
// peer-joined call start_join_work. The program sets the work at start-up;
// unset, a join starts nothing (tests, which send no search of their own onto
// the network).
#pragma once

#include <functional>

namespace tuvra {

// The work must return at once, handing anything slow to a task or thread.
void set_join_work(std::function<void()> work);
void start_join_work();

}  // namespace tuvra
