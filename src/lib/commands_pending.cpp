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

AsyncResult unattended_pair(CommandContext, PairArgs) {
  co_return missing("unattended_pair", "unattended access");
}
AsyncResult unattended_unpair(CommandContext) { co_return missing("unattended_unpair", "unattended access"); }
AsyncResult unattended_start(CommandContext) { co_return missing("unattended_start", "unattended access"); }
AsyncResult unattended_stop(CommandContext) { co_return missing("unattended_stop", "unattended access"); }
AsyncResult unattended_is_active(CommandContext) {
  co_return missing("unattended_is_active", "unattended access");
}
AsyncResult unattended_confirm(CommandContext, ConfirmArgs) {
  co_return missing("unattended_confirm", "unattended access");
}
AsyncResult unattended_set_password(CommandContext, std::string) {
  co_return missing("unattended_set_password", "unattended access");
}
CommandResult unattended_is_password_set(const CommandContext&) {
  return missing("unattended_is_password_set", "unattended access");
}
CommandResult unattended_is_paired(const CommandContext&) {
  return missing("unattended_is_paired", "unattended access");
}
CommandResult unattended_get_mode(const CommandContext&) {
  return missing("unattended_get_mode", "unattended access");
}
CommandResult unattended_set_mode(const CommandContext&, std::string) {
  return missing("unattended_set_mode", "unattended access");
}
AsyncResult unattended_submit_feedback(CommandContext, FeedbackArgs) {
  co_return missing("unattended_submit_feedback", "unattended access");
}

}  // namespace tuvra::commands
