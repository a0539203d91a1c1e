// Bodies of the file commands: the person's answers to the viewer's offers
// and sending a file the person picks.
#include "files/session.hpp"
#include "session/commands.hpp"

namespace tuvra::commands {

AsyncResult accept_file(CommandContext ctx, std::string id) {
  co_return co_await tuvra::accept_file(std::move(ctx), std::move(id));
}
AsyncResult reject_file(CommandContext ctx, std::string id) {
  co_return co_await tuvra::reject_file(std::move(ctx), std::move(id));
}
AsyncResult pick_and_send_file(CommandContext ctx) {
  co_return co_await tuvra::pick_and_send_file(std::move(ctx));
}

}  // namespace tuvra::commands
