/*
 * RetryPause's steps: after_failure drops transient errors at once, notes each other error through
 * the configured note or the process log, then rests. rest sleeps the current pause and doubles
 * the next one up to the limit, and succeeded resets it.
 */
#include "platform/retry_pause.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "log/logger.hpp"
#include "platform/os_error.hpp"

namespace tuvra::platform {

RetryPause::RetryPause(std::string target, std::string what, RetryPauseConfig config)
    : target_(std::move(target)), what_(std::move(what)), config_(std::move(config)), next_(config_.pause) {}

bool RetryPause::transient(int error) {
  return error == EINTR || error == ECONNABORTED || error == EAGAIN || error == EWOULDBLOCK;
}

void RetryPause::after_failure(int error) {
  if (transient(error)) return;
  // noted_ keeps every error noted for the object's whole life, so succeeded() does not make a
  // recurring error noted again.
  if (noted_.insert(error).second) {
    std::string text = fmt::format("{} failed: {}; trying again every {} ms", what_, os_error_text(error),
                                   config_.pause.count());
    if (config_.note) {
      config_.note(text);
    } else {
      TLOG_WARN(target_, "{}", text);
    }
  }
  rest();
}

void RetryPause::rest() {
  std::chrono::milliseconds pause = next_;
  // With pause 100 and longest_pause 800, rests in a row sleep 100, 200, 400, 800, 800 ms; the
  // sleep uses the value from before the doubling.
  if (config_.longest_pause > config_.pause) next_ = std::min(next_ * 2, config_.longest_pause);
  if (config_.sleep) {
    config_.sleep(pause);
  } else {
    std::this_thread::sleep_for(pause);
  }
}

void RetryPause::succeeded() { next_ = config_.pause; }

}  // namespace tuvra::platform
