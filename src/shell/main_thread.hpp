// Handing work to the main thread, which runs the GTK main loop.
#pragma once

#include <functional>

namespace tuvra::shell {

// Runs job on the main thread from the main loop, after the caller returns,
// also when the caller is the main thread. Jobs run in the order posted.
// Jobs still queued when the loop has ended are dropped without running.
void post_to_main(std::move_only_function<void()> job);

// The main thread is the one that called mark_main_thread() (start-up does).
void mark_main_thread();
bool on_main_thread();

}  // namespace tuvra::shell
