/*
 * Routes no command: every name gets a "Command <name> not found" reply.
 */
#include "lib/dispatcher.hpp"

#include <fmt/format.h>

namespace tuvra {

void dispatch(const CommandContext&, std::string_view name, const json::Json&, Reply reply) {
  reply(std::unexpected(fmt::format("Command {} not found", name)));
}

}  // namespace tuvra
