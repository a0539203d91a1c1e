// Bodies of the file commands: the person's answers to the viewer's offers
// and sending a file the person picks.
//
// Locks: FileTransferState is always released before WebRtcState is taken.
// A file the person picks goes to the session in which the picker opened,
// on that session's peer, holding no state while it is sent: the answers to
// the viewer's offers and the files task go on meanwhile.
#include <optional>

#include "files/session.hpp"
#include "peer/webrtc_peer.hpp"
#include "session/commands.hpp"

namespace tuvra::commands {

namespace {

constexpr std::string_view kFileTransferNotActive = "file transfer not active";
constexpr std::string_view kFilesPeerNotInitialized = "WebRTC peer not initialized";
constexpr std::string_view kSendPeerNotInitialized = "WebRTC peer not initialized; start streaming first";
constexpr std::string_view kNoFileSelected = "no file selected";
constexpr std::string_view kPickedForEndedSession =
    "file not sent: the session in which it was picked has ended";

// Sends one answer to the viewer with WebRtcState held; the error texts are
// the commands' own.
AsyncResult send_answer(WebRtcState& rtc, const FileEvent& answer) {
  auto peer = co_await rtc.lock();
  if (!*peer) co_return std::unexpected(std::string(kFilesPeerNotInitialized));
  auto sent = co_await send_file_event(**peer, answer);
  if (!sent) co_return std::unexpected(sent.error());
  co_return json::Json(nullptr);
}

template <class Op>
AsyncResult answer_offer(CommandContext ctx, Op op) {
  std::optional<FileEvent> answer;
  {
    auto table = co_await ctx.states.files->lock();
    if (!*table) co_return std::unexpected(std::string(kFileTransferNotActive));
    answer.emplace(op(**table));
  }
  co_return co_await send_answer(*ctx.states.webrtc, *answer);
}

}  // namespace

AsyncResult accept_file(CommandContext ctx, std::string id) {
  auto op = [id = std::move(id)](IncomingTransfers& table) { return table.accept(id); };
  co_return co_await answer_offer(std::move(ctx), std::move(op));
}

AsyncResult reject_file(CommandContext ctx, std::string id) {
  auto op = [id = std::move(id)](IncomingTransfers& table) { return table.reject(id); };
  co_return co_await answer_offer(std::move(ctx), std::move(op));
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
