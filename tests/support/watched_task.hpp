// A task a test spawns on the runtime, with a flag set once it has ended, for
// the test to see that what should end it (its queue closing, its session
// going) does.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "rt/runtime.hpp"

namespace tuvra::test {

inline std::shared_ptr<std::atomic<bool>> spawn_watched(rt::Task<void> task, std::string name) {
  auto ended = std::make_shared<std::atomic<bool>>(false);
  rt::spawn(
      [task = std::move(task), ended]() mutable -> rt::Task<void> {
        co_await std::move(task);
        *ended = true;
      },
      std::move(name));
  return ended;
}

}  // namespace tuvra::test
