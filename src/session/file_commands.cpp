// Bodies of the file commands: the person's answers to the viewer's offers
// and sending a file the person picks.
//
// An answer goes to the running session's viewer only for an offer that
// session's table had: an answer to another session's offer goes nowhere.
// The table is released before the answer waits for the files channel, and
// nothing else waits for that channel meanwhile. A file the person picks goes
// to the session in which the picker opened, on that session's peer, holding
// nothing while it is sent: the answers to the viewer's offers and the files
// task go on meanwhile.
#include "session/file_commands.hpp"

#include <optional>

#include "files/files_task.hpp"
#include "files/transfers.hpp"
#include "peer/webrtc_peer.hpp"

namespace tuvra::commands {

namespace {

constexpr std::string_view kFileTransferNotActive = "file transfer not active";
constexpr std::string_view kFilesPeerNotInitialized = "WebRTC peer not initialized";
constexpr std::string_view kSendPeerNotInitialized = "WebRTC peer not initialized; start streaming first";
constexpr std::string_view kNoFileSelected = "no file selected";
constexpr std::string_view kPickedForEndedSession =
    "file not sent: the session in which it was picked has ended";

template <class Op>
AsyncResult answer_offer(CommandContext ctx, const std::string& id, Op op) {
  std::shared_ptr<StreamSession> session = ctx.states.owner->current();
  if (!session) co_return std::unexpected(std::string(kFileTransferNotActive));
  std::optional<FileEvent> answer;
  {
    auto table = co_await session->files->lock();
    if (!*table) co_return std::unexpected(std::string(kFileTransferNotActive));
    if (!(*table)->had_offer(id)) co_return std::unexpected(std::string(kNoPendingOffer));
    answer.emplace(co_await op(**table));
  }
  std::shared_ptr<WebRtcPeer> peer = session->peer;
  session.reset();
  if (!peer) co_return std::unexpected(std::string(kFilesPeerNotInitialized));
  auto sent = co_await send_file_event(*peer, *answer);
  if (!sent) co_return std::unexpected(sent.error());
  co_return json::Json(nullptr);
}

}  // namespace

AsyncResult accept_file(CommandContext ctx, std::string id) {
  auto op = [&id](IncomingTransfers& table) { return table.accept(id); };
  co_return co_await answer_offer(std::move(ctx), id, std::move(op));
}

AsyncResult reject_file(CommandContext ctx, std::string id) {
  auto op = [&id](IncomingTransfers& table) -> rt::Task<FileEvent> { co_return table.reject(id); };
  co_return co_await answer_offer(std::move(ctx), id, std::move(op));
}

AsyncResult pick_and_send_file(CommandContext ctx) {
  // The dialog runs on the main thread and stays open as long as the person
  // likes; nothing is locked meanwhile, and the session may end or change.
  std::weak_ptr<StreamSession> opened_for = ctx.states.owner->current();
  const bool had_session = !opened_for.expired();
  auto picked = co_await ctx.app->pick_file();
  if (!picked) co_return std::unexpected(std::string(kNoFileSelected));
  auto session = opened_for.lock();
  if (!session || session != ctx.states.owner->current() || session->stop.stop_requested()) {
    co_return std::unexpected(std::string(had_session ? kPickedForEndedSession : kSendPeerNotInitialized));
  }
  std::shared_ptr<WebRtcPeer> peer = session->peer;
  session.reset();
  auto sent = co_await send_file(*peer, *picked);
  co_return null_or(std::move(sent));
}

}  // namespace tuvra::commands
