// Bodies of the diagnostic-log, autostart and update-check commands.
#include "session/autostart.hpp"
#include "session/commands.hpp"
#include "log/debug_log.hpp"
#include "session/update_check.hpp"

namespace tuvra::commands {

CommandResult open_debug_log(const CommandContext& ctx) {
  // The app handle is copied into the callback that open_debug_log uses to open the log file. Its
  // error text is returned as it is.
  auto opened =
      tuvra::open_debug_log([app = ctx.app](const std::string& path) { return app->open_path(path); });
  if (!opened) return std::unexpected(opened.error());
  return json::Json(nullptr);
}

CommandResult set_debug_logging(const CommandContext&, bool enabled) {
  // Switching logging cannot fail here, so the answer is always null.
  tuvra::set_debug_logging(enabled);
  return json::Json(nullptr);
}

CommandResult get_debug_logging(const CommandContext&) { return json::Json(tuvra::get_debug_logging()); }

CommandResult enable_autostart(const CommandContext&) {
  // The error is already the fixed text from session/autostart; the facility's own text went only
  // to the log.
  if (auto done = tuvra::enable_autostart(); !done) return std::unexpected(done.error());
  return json::Json(nullptr);
}

CommandResult disable_autostart(const CommandContext&) {
  if (auto done = tuvra::disable_autostart(); !done) return std::unexpected(done.error());
  return json::Json(nullptr);
}

CommandResult is_autostart_enabled(const CommandContext&) {
  auto enabled = tuvra::is_autostart_enabled();
  if (!enabled) return std::unexpected(enabled.error());
  return json::Json(*enabled);
}

// The update check runs synchronously inside this task; to_json turns its outcome into the command
// result.
AsyncResult check_for_update(CommandContext) { co_return to_json(tuvra::check_for_update()); }

}  // namespace tuvra::commands
