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

#include "rt/runtime.hpp"
#include "session/dispatcher.hpp"

namespace tuvra::commands {

using AsyncResult = rt::Task<CommandResult>;

AsyncResult accept_file(CommandContext ctx, std::string id);
AsyncResult reject_file(CommandContext ctx, std::string id);
AsyncResult pick_and_send_file(CommandContext ctx);

// JSON null for a success without a value, else the error's text.
inline CommandResult null_or(std::expected<void, std::string> outcome) {
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  return json::Json(nullptr);
}

// The value as JSON, else the error's text.
template <class T>
CommandResult value_or(std::expected<T, std::string> outcome) {
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  return json::Json(std::move(*outcome));
}

}  // namespace tuvra::commands
