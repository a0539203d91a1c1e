// File transfer inside a running session: the files task (the only consumer
// of the files queue: the viewer's events and chunks against the table in
// FileTransferState, page events for the person, answers to the viewer), the
// person's answers accept_file / reject_file, and pick_and_send_file, which
// sends a file the person picks (offer, chunks, done) without waiting for
// the viewer's answer.
//
// Locks: FileTransferState is always released before WebRtcState is taken;
// pick_and_send_file holds WebRtcState for its whole send, so answers wait.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "files/transfers.hpp"
#include "files/wire.hpp"
#include "session/dispatcher.hpp"
#include "session/states.hpp"
#include "rt/channel.hpp"
#include "session/app_handle.hpp"
#include "peer/data_channels.hpp"

namespace tuvra {

inline constexpr std::string_view kFileTransferNotActive = "file transfer not active";
inline constexpr std::string_view kFilesPeerNotInitialized = "WebRTC peer not initialized";
inline constexpr std::string_view kSendPeerNotInitialized =
    "WebRTC peer not initialized; start streaming first";
inline constexpr std::string_view kNoFileSelected = "no file selected";
inline constexpr std::string_view kPathHasNoFileName = "path has no file name";
inline constexpr std::string_view kIncompleteTransfer = "incomplete-transfer";

// One viewer event against the table: emits the page events and returns the
// answers for the viewer (none or one).
std::vector<FileEvent> handle_file_event(IncomingTransfers& table, const FileEvent& event, AppHandle& app);

// Ends when the files queue is closed and empty.
rt::Task<void> files_task(App app, rt::Receiver<FilesMessage> queue, std::shared_ptr<FileTransferState> files,
                          std::shared_ptr<WebRtcState> rtc);

rt::Task<CommandResult> accept_file(CommandContext ctx, std::string id);
rt::Task<CommandResult> reject_file(CommandContext ctx, std::string id);
rt::Task<CommandResult> pick_and_send_file(CommandContext ctx);

// A random version-4 UUID in its 36-character lower-case text form.
std::string new_transfer_id();
std::string uuid_v4_text(std::array<std::byte, 16> random);

}  // namespace tuvra
