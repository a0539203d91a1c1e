// A door a step of the code under test waits at until the test opens it: the
// test sees the step arrive, keeps it there while it does what the case is
// about, and lets it go. Header-only and free of the project's libraries, so
// the runtime's own tests can use it too.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>

namespace tuvra::test {

class Door {
 public:
  // Blocks the caller until the door is open; it counts as arrived at once.
  void wait_here() {
    std::unique_lock lock(mutex_);
    ++arrived_;
    ++waiting_;
    opened_.wait(lock, [&] { return open_; });
    --waiting_;
  }
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    opened_.notify_all();
  }
  // For a step that passes freely until the moment the case is about: the
  // callers that come from now on wait until the door opens again.
  void shut() {
    std::lock_guard lock(mutex_);
    open_ = false;
  }
  // How many callers have come to the door, waiting still or gone through.
  int arrived() const {
    std::lock_guard lock(mutex_);
    return arrived_;
  }
  // How many callers wait at the door now.
  int waiting() const {
    std::lock_guard lock(mutex_);
    return waiting_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable opened_;
  int arrived_ = 0;
  int waiting_ = 0;
  bool open_ = false;
};

// A door the test opens however it ends, also after a failed assertion, so
// that no thread of the code under test waits on behind it. Declare it after
// whatever awaits the held steps (a future of std::async, say): it opens
// before that is waited for.
class HeldDoor {
 public:
  HeldDoor() = default;
  explicit HeldDoor(std::shared_ptr<Door> door) : door_(std::move(door)) {}
  ~HeldDoor() { door_->open(); }
  HeldDoor(const HeldDoor&) = delete;
  HeldDoor& operator=(const HeldDoor&) = delete;

  Door* operator->() const { return door_.get(); }
  // For the steps that wait at it, which may outlive the test.
  const std::shared_ptr<Door>& shared() const { return door_; }

 private:
  std::shared_ptr<Door> door_ = std::make_shared<Door>();
};

}  // namespace tuvra::test
