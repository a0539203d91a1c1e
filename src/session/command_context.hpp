// What a page command's body takes and answers: the command context
// (application handle, managed states and the command's admission) and the
// result, with the two ways a body turns its subsystem's outcome into one.
// The dispatcher and every command body share these; the dispatcher alone
// knows the bodies.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "json/strict.hpp"
#include "platform/app_handle.hpp"
#include "rt/runtime.hpp"
#include "session/states.hpp"

namespace tuvra {

struct CommandContext {
  App app;
  ManagedStates states;
  // A start's or a teardown's place in the order the page asked for it, taken
  // by the dispatcher before the command's task runs. Empty when a body is
  // called directly: it then takes its own.
  std::shared_ptr<Admission> admission = nullptr;
};

// Ordered, so that a record with a fixed member order reaches the page in it;
// a generic value converted into it keeps its sorted members.
using CommandResult = std::expected<json::OrderedJson, std::string>;

}  // namespace tuvra

namespace tuvra::commands {

using AsyncResult = rt::Task<CommandResult>;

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
