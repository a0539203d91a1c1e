// Bodies of the session commands that session control holds itself.
#include "session/commands.hpp"
#include "session/teardown.hpp"
#include "session/signaling.hpp"

namespace tuvra::commands {
// Passes the signaling, owner and outbound states from the context; null_or turns the outcome into
// JSON null or the error's text.
AsyncResult start_signaling(CommandContext ctx) {
  const ManagedStates& s = ctx.states;
  co_return null_or(
      co_await tuvra::start_signaling(ctx.app, s.signaling, s.owner, s.outbound));
}

AsyncResult confirm_peer(CommandContext ctx, bool accepted) {
  co_return null_or(co_await tuvra::confirm_peer(accepted, ctx.states.signaling, ctx.states.outbound));
}

// Always answers null, since disconnect_streaming returns nothing. keep_signaling and send_bye are
// passed on unset when the page left them out.
AsyncResult disconnect_streaming(CommandContext ctx, DisconnectArgs args) {
  co_await tuvra::disconnect_streaming(ctx, args.keep_signaling, args.send_bye);
  co_return json::Json(nullptr);
}

}  // namespace tuvra::commands
