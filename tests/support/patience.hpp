// How long tests wait for something that must happen. CI runs two test
// programs at once on a small, busy machine, where a step that takes
// milliseconds here (a password hash, a process start) can take many seconds.
// The limit is only reached when the awaited thing never comes, so it is
// generous; a check that something does NOT happen passes its own short limit.
#pragma once

#include <chrono>
#include <thread>

namespace tuvra::test {

inline constexpr std::chrono::milliseconds kPatience = std::chrono::seconds(30);

// The one way a test waits for a condition: polls done every step until it
// holds or the limit has passed; true when it holds. The limit is kPatience
// unless the wait is itself what the test bounds. Header-only and free of the
// project's libraries, so the runtime's tests built against the base library
// alone can use it.
template <class Pred>
bool eventually(Pred&& done, std::chrono::milliseconds limit = kPatience,
                std::chrono::milliseconds step = std::chrono::milliseconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(step);
  }
  return done();
}

}  // namespace tuvra::test
