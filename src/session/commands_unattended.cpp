// Bodies of the unattended-access commands.
#include "unattended/feedback.hpp"
#include "unattended/pairing.hpp"
#include "session/commands.hpp"
#include "unattended/state.hpp"
#include "unattended/events.hpp"

namespace tuvra::commands {
AsyncResult unattended_pair(CommandContext ctx, PairArgs args) {
  // Code and alias are moved into the pairing call. On success its value becomes the JSON answer;
  // on failure its error text is moved out unchanged.
  auto paired = co_await tuvra::unattended_pair(ctx.app, std::move(args.code), std::move(args.alias));
  if (!paired) co_return std::unexpected(std::move(paired.error()));
  co_return json::Json(std::move(*paired));
}

AsyncResult unattended_unpair(CommandContext ctx) {
  co_return null_or(co_await tuvra::unattended_unpair(ctx.app));
}

AsyncResult unattended_start(CommandContext ctx) {
  // Runs on the shared unattended state and the outbound channel, not on the app handle alone;
  // null_or maps the outcome.
  co_return null_or(co_await start_unattended_session(ctx.app, *ctx.states.unattended, ctx.states.outbound));
}

AsyncResult unattended_stop(CommandContext ctx) {
  // unattended_stop gives no outcome, so the answer is null in every case.
  co_await tuvra::unattended_stop(*ctx.states.unattended, ctx.states.outbound);
  co_return json::Json(nullptr);
}

AsyncResult unattended_is_active(CommandContext ctx) {
  // The awaited answer becomes the JSON value directly; this command has no error path.
  co_return json::Json(co_await tuvra::unattended_is_active(*ctx.states.unattended));
}

AsyncResult unattended_confirm(CommandContext ctx, ConfirmArgs args) {
  // Answers null whichever way accepted is set; the confirmation's result is not passed back.
  co_await tuvra::unattended_confirm(*ctx.states.unattended, args.confirm_id, args.accepted);
  co_return json::Json(nullptr);
}

AsyncResult unattended_set_password(CommandContext ctx, std::string password) {
  co_return null_or(co_await tuvra::unattended_set_password(ctx.app, std::move(password)));
}

CommandResult unattended_is_password_set(const CommandContext& ctx) {
  // Synchronous: reads through the app handle on the calling thread, without awaiting.
  auto set = tuvra::unattended_is_password_set(*ctx.app);
  if (!set) return std::unexpected(std::move(set.error()));
  return json::Json(*set);
}

CommandResult unattended_is_paired(const CommandContext& ctx) {
  auto id = tuvra::unattended_is_paired(*ctx.app);
  if (!id) return std::unexpected(std::move(id.error()));
  // An empty optional means not paired and reaches the page as null; otherwise the id is sent.
  if (!*id) return json::Json(nullptr);
  return json::Json(std::move(**id));
}

CommandResult unattended_get_mode(const CommandContext& ctx) {
  auto mode = tuvra::unattended_get_mode(*ctx.app);
  if (!mode) return std::unexpected(std::move(mode.error()));
  return json::Json(std::move(*mode));
}

CommandResult unattended_set_mode(const CommandContext& ctx, std::string mode) {
  // The mode text is passed as it is, and its outcome comes back as null or the error.
  return null_or(tuvra::unattended_set_mode(*ctx.app, mode));
}

AsyncResult unattended_submit_feedback(CommandContext ctx, FeedbackArgs args) {
  // Category and body are moved in, and the rating is passed as its unsigned 32-bit value; null_or
  // maps the outcome.
  co_return null_or(co_await tuvra::unattended_submit_feedback(ctx.app, std::move(args.category), args.rating,
                                                               std::move(args.body)));
}

}  // namespace tuvra::commands
