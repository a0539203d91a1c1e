/*
 * Turns a PipeMessage into one compact JSON line for the helper's agent and writes it to a
 * descriptor. An Init carries type "init" and the four rectangle members; any other message is
 * taken as a Command and nests that command's own JSON under "command".
 */
#include "input/pipe_client.hpp"

#include "platform/helper_socket.hpp"

namespace tuvra {

json::OrderedJson to_json(const PipeMessage& message) {
  json::OrderedJson out = json::OrderedJson::object();
  if (const auto* init = std::get_if<PipeMessage::Init>(&message.value)) {
    out["type"] = "init";
    out["x_offset"] = init->x_offset;
    out["y_offset"] = init->y_offset;
    out["width"] = init->width;
    out["height"] = init->height;
  } else {
    out["type"] = "command";
    out["command"] = to_json(std::get<PipeMessage::Command>(message.value).command);
  }
  return out;
}

std::expected<void, std::string> write_pipe_message(int fd, const PipeMessage& message,
                                                    std::chrono::milliseconds limit) {
  std::string line;
  try {
    // dump() with its default arguments yields compact text and throws on a string that is not
    // valid UTF-8; that exception becomes the error instead of escaping.
    line = to_json(message).dump();
  } catch (const json::OrderedJson::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  // The line feed ends the message, so the whole line goes out in one bounded write.
  line.push_back('\n');
  return platform::write_all_within(fd, line, limit);
}

}  // namespace tuvra
