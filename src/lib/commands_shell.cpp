// Bodies of the diagnostic-log commands.
#include "lib/commands.hpp"
#include "log/debug_log.hpp"

namespace tuvra::commands {

// The shell's app is captured so that the default application shows the file only after
// open_debug_log has checked the path; any error text from that check or from the opener becomes
// the command's error.
CommandResult open_debug_log(const CommandContext& ctx) {
  auto opened =
      tuvra::open_debug_log([app = ctx.app](const std::string& path) { return app->open_path(path); });
  if (!opened) return std::unexpected(opened.error());
  return json::Json(nullptr);
}

CommandResult set_debug_logging(const CommandContext&, bool enabled) {
  tuvra::set_debug_logging(enabled);
  return json::Json(nullptr);
}

// Reports the gate as a JSON boolean, true while diagnostic lines are being written.
CommandResult get_debug_logging(const CommandContext&) { return json::Json(tuvra::get_debug_logging()); }

}  // namespace tuvra::commands
