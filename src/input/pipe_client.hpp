// The line format from the desktop program to the screen helper's agent: one
// compact JSON object per line, "init" with the monitor rectangle first on
// every connection, then one "command" line per input command. The agent's
// only answer is the admission byte before the first line (helper_socket).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <variant>

#include "input/wire.hpp"

namespace tuvra {

// A monitor in root (virtual-screen) pixels.
struct ScreenRect {
  std::int32_t x_offset = 0;
  std::int32_t y_offset = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const ScreenRect&) const = default;
};

struct PipeMessage {
  // The rectangle that the agent maps pointer positions into.
  using Init = ScreenRect;
  struct Command {
    InputCommand command;
    bool operator==(const Command&) const = default;
  };
  std::variant<Init, Command> value;
};

json::OrderedJson to_json(const PipeMessage& message);

// The whole line, with its line feed, written within `limit`.
std::expected<void, std::string> write_pipe_message(int fd, const PipeMessage& message,
                                                    std::chrono::milliseconds limit);

}  // namespace tuvra
