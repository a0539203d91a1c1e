// The bodies of the page commands that hold logic of their own (the file
// commands), called by the dispatcher with the page keys already decoded; the
// commands that only forward to their subsystem are written in the
// dispatcher's table. Each takes the command context (application handle and
// managed states) and picks the states it needs; the file commands are
// awaited inside the command's own task.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "session/command_context.hpp"

namespace tuvra::commands {

AsyncResult accept_file(CommandContext ctx, std::string id);
AsyncResult reject_file(CommandContext ctx, std::string id);
AsyncResult pick_and_send_file(CommandContext ctx);

}  // namespace tuvra::commands
