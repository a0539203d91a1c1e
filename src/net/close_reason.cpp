/*
 * Turns the end of a backend WebSocket connection into reason text for the disconnect report and
 * the log.
 */
#include "net/close_reason.hpp"

#include <fmt/format.h>

namespace tuvra {

std::optional<std::string> format_close_frame(const std::optional<CloseFrame>& frame) {
  if (!frame) return std::nullopt;
  return fmt::format("close code={} reason={}", frame->code, frame->reason);
}

std::string describe_close(const std::optional<std::string>& formatted) {
  return formatted.value_or("close without frame");
}

std::string no_pong_reason(std::chrono::steady_clock::duration since_last_pong) {
  double seconds = std::chrono::duration<double>(since_last_pong).count();
  // {:.0f} rounds to whole seconds: 29.6 s gives "no pong for 30s".
  return fmt::format("no pong for {:.0f}s", seconds);
}

}  // namespace tuvra
