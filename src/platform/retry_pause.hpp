// How a loop around a blocking system call meets its failures. A call cut
// short (a signal, a connection dropped before it was taken, nothing ready
// after all) is simply made again. Any other error tends to come back at once
// on every try (no descriptors left, no memory, a broken descriptor), so the
// loop rests a little before the next one instead of spinning on a CPU, and
// says so once per kind of error rather than on every turn.
#pragma once

#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <string_view>

namespace tuvra::platform {

struct RetryPauseConfig {
  std::chrono::milliseconds pause{100};
  // Each further rest in a row doubles the pause, up to this; one not above
  // `pause` keeps every pause the same.
  std::chrono::milliseconds longest_pause{0};
  std::function<void(std::chrono::milliseconds)> sleep;
  // Gets the first failure of each kind; empty: the process log (warning).
  std::function<void(std::string_view)> note;
};

class RetryPause {
 public:
  // `target` is the logging module path; `what` names the call in the note.
  RetryPause(std::string target, std::string what, RetryPauseConfig config = {});

  static bool transient(int error);

  // After a call failed with `error`: back at once for a transient error,
  // else after the note (first time for this error only) and the pause.
  void after_failure(int error);
  // The pause alone, for a failure that its caller reports itself.
  void rest();
  // The call worked: the next pause is the first one again.
  void succeeded();

 private:
  std::string target_;
  std::string what_;
  RetryPauseConfig config_;
  std::chrono::milliseconds next_;
  std::set<int> noted_;
};

}  // namespace tuvra::platform
