// A slot under a lock emptied or refilled, its old value dropped only once
// the lock is free.
#pragma once

#include <utility>

namespace rt {

// Puts `value` into `slot`, which `guard` holds locked, releases the guard
// and only then drops what the slot held. Dropping a sender or a sink may
// close a channel and wake its task, whose work may want the same lock: it
// must not happen while the lock is held. The guard is any held lock with
// `unlock()` (std::unique_lock, an AsyncMutex guard).
template <class Guard, class T, class U>
void replace_then_drop(Guard& guard, T& slot, U&& value) {
  T old = std::exchange(slot, std::forward<U>(value));
  guard.unlock();
}

}  // namespace rt
