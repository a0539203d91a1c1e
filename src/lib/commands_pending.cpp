// Bodies whose modules have not landed yet. Each answers an error naming what
// is missing, never a made-up success; the owning module replaces its function
// (and moves it out of this file) when it lands.
#include <fmt/format.h>

#include "lib/commands.hpp"

namespace tuvra::commands {

std::string not_available(std::string_view command, std::string_view missing) {
  return fmt::format("{} is not available in this build: {} is missing", command, missing);
}

namespace {
CommandResult missing(std::string_view command, std::string_view module) {
  return std::unexpected(not_available(command, module));
}
}  // namespace

AsyncResult accept_file(CommandContext, std::string) { co_return missing("accept_file", "file transfer"); }
AsyncResult reject_file(CommandContext, std::string) { co_return missing("reject_file", "file transfer"); }
AsyncResult pick_and_send_file(CommandContext) { co_return missing("pick_and_send_file", "file transfer"); }

}  // namespace tuvra::commands
