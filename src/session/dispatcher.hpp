// The command dispatcher: every page command reaches its body by name, with
// its page keys decoded and its managed states supplied, and answers a JSON
// value or an error text. Synchronous commands answer before dispatch returns
// (on the main thread); asynchronous ones answer later from a runtime thread.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "json/strict.hpp"
#include "platform/app_handle.hpp"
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
// Called exactly once, from any thread.
using Reply = std::move_only_function<void(CommandResult)>;

// Unknown names are answered with "Command {name} not found".
void dispatch(const CommandContext& ctx, std::string_view name, const json::Json& args, Reply reply);
// True for the 31 command names (exact, case-sensitive).
bool is_command(std::string_view name);

}  // namespace tuvra
