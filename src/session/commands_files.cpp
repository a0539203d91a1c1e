// Bodies of the file commands: the person's answers to the viewer's offers
// and sending a file the person picks.
//
// Locks: FileTransferState is always released before WebRtcState is taken;
// pick_and_send_file holds WebRtcState for its whole send, so answers wait.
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
  // The dialog runs on the main thread; nothing is locked while it is open.
  auto picked = co_await ctx.app->pick_file();
  if (!picked) co_return std::unexpected(std::string(kNoFileSelected));
  auto peer = co_await ctx.states.webrtc->lock();
  if (!*peer) co_return std::unexpected(std::string(kSendPeerNotInitialized));
  auto sent = co_await send_file(**peer, *picked);
  co_return null_or(std::move(sent));
}

}  // namespace tuvra::commands
