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
#include "session/command_context.hpp"

namespace tuvra {

// Called exactly once, from any thread.
using Reply = std::move_only_function<void(CommandResult)>;

// Unknown names are answered with "Command {name} not found".
void dispatch(const CommandContext& ctx, std::string_view name, const json::Json& args, Reply reply);
// True for the 31 command names (exact, case-sensitive).
bool is_command(std::string_view name);

}  // namespace tuvra
