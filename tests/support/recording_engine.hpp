// An injection engine that only writes down what it was asked to do, one
// line per call ("move 960,540", "button Left down", "wheel v -3",
// "key Control down", "text A"), counts keymap restores, and can be told to
// fail calls, to take a while over each (as a slow X server or helper does),
// to hold one call at a Door until the test opens it, or to be slow to
// release. It notes when two threads were inside it at once, which a real
// display connection does not survive.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "input/engine.hpp"
#include "support/door.hpp"
#include "support/patience.hpp"

namespace tuvra::test {

class RecordingEngine final : public InputEngine {
 public:
  struct Shared {
    std::mutex mutex;
    std::vector<std::string> trace;
    std::set<std::string> failing;  // trace lines that fail with "injected failure: <line>"
    int restores = 0;
    bool dropped = false;
    std::chrono::microseconds delay{0};         // each call takes this long
    std::chrono::milliseconds slow_release{0};  // each key-up and button-up takes this long more
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    // A call with this trace line waits at the door until the test opens
    // it, as a write to a helper that stopped reading does.
    std::string hold_on;
    std::shared_ptr<Door> hold_at;

    // The trace as soon as done holds for it, or nullopt when it has not
    // within the patience.
    template <class Done>
    std::optional<std::vector<std::string>> trace_when(Done&& done) {
      std::optional<std::vector<std::string>> seen;
      eventually([&] {
        std::lock_guard lock(mutex);
        if (done(std::as_const(trace))) seen = trace;
        return seen.has_value();
      });
      return seen;
    }
  };

  explicit RecordingEngine(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  ~RecordingEngine() override {
    std::lock_guard lock(shared_->mutex);
    shared_->dropped = true;
  }

  InjectResult move_to(std::int32_t x, std::int32_t y) override {
    return record(fmt::format("move {},{}", x, y));
  }
  InjectResult button(Button b, bool pressed) override {
    return record(fmt::format("button {} {}", button_name(b), pressed ? "down" : "up"), !pressed);
  }
  InjectResult wheel(WheelAxis axis, std::int32_t notches) override {
    return record(fmt::format("wheel {} {}", axis == WheelAxis::Vertical ? "v" : "h", notches));
  }
  InjectResult key(const ComponentKey& k, bool pressed) override {
    return record(fmt::format("key {} {}", key_display_name(k), pressed ? "down" : "up"), !pressed);
  }
  InjectResult text(std::string_view utf8) override { return record(fmt::format("text {}", utf8)); }
  void restore_keymap() override {
    std::lock_guard lock(shared_->mutex);
    ++shared_->restores;
  }

 private:
  InjectResult record(std::string line, bool release = false) {
    if (++shared_->inside > 1) shared_->overlapped = true;
    std::chrono::microseconds delay{0};
    bool fail;
    std::shared_ptr<Door> door;
    {
      std::lock_guard lock(shared_->mutex);
      fail = shared_->failing.contains(line);
      shared_->trace.push_back(line);
      delay = shared_->delay;
      if (release) delay += shared_->slow_release;
      if (line == shared_->hold_on) door = shared_->hold_at;
    }
    if (door) door->wait_here();
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    --shared_->inside;
    if (fail) return std::unexpected("injected failure: " + line);
    return {};
  }
  std::shared_ptr<Shared> shared_;
};

}  // namespace tuvra::test
