// One served client of the agent. Its byte stream is cut into lines, each
// line is read as a PipeMessage, and every message is injected with the
// input controller of the last init, on the display that takes input at that
// moment. Nothing is answered: a line that cannot be read, a failed attach or
// a failed injection costs that one message and nothing else.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "input/pipe_client.hpp"
#include "platform/input_desktop.hpp"

namespace tuvra::helper {

struct ClientLimits {
  std::size_t read_size = 4096;
  // More unread bytes than this (an unfinished line) end the connection.
  std::size_t pending_limit = 1'048'576;
};

// The agent's reading of one line (without its line feed): the object form
// with members in any order and unknown members skipped, or the array form
// ["init", x, y, w, h] / ["command", {...}]; white space around it allowed.
std::expected<PipeMessage, std::string> deserialize_pipe_message(std::string_view line);

// Makes sure the display that takes input now is the one injected on; the
// error text is only ever dropped by the connection.
std::expected<void, std::string> attach_input_desktop(platform::InputDesktop& desktop);

// Serves until the client leaves, a read fails or the pending bytes pass the
// limit; then lets go of everything the connection's controller holds.
void serve_client(int fd, platform::InputDesktop& desktop, const ClientLimits& limits = {});

}  // namespace tuvra::helper
