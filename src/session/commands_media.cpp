// Bodies of the media commands that answer from the capture module.
#include "media/capture.hpp"
#include "session/commands.hpp"

namespace tuvra::commands {

CommandResult capture_backend_uses_portal(const CommandContext&) {
  return json::Json(tuvra::capture_backend_uses_portal());
}

CommandResult list_monitors(const CommandContext&) { return monitors_to_json(tuvra::list_monitors()); }

}  // namespace tuvra::commands
