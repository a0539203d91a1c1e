// How the end of a WebSocket connection to the backend reads in a
// "disconnected" reason and in the log: the close frame, or a silent server.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace tuvra {

struct CloseFrame {
  std::uint16_t code;
  std::string reason;
};
std::optional<std::string> format_close_frame(const std::optional<CloseFrame>& frame);
// "close code=N reason=R", or "close without frame".
std::string describe_close(const std::optional<std::string>& formatted);

// "no pong for N s", N rounded to whole seconds.
std::string no_pong_reason(std::chrono::steady_clock::duration since_last_pong);

}  // namespace tuvra
