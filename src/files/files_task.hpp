// File transfer inside a running session: the files task (the only consumer
// of the files queue: the viewer's events and chunks against its session's
// own table, page events for the person, answers to the viewer on its
// session's peer) and the sending of one file (offer, chunks,
// done) without waiting for the viewer's answer. The person's commands built
// on them are the session's.
#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "files/channel.hpp"
#include "files/transfer_state.hpp"
#include "files/transfers.hpp"
#include "files/wire.hpp"
#include "json/event_sink.hpp"
#include "peer/webrtc_peer.hpp"
#include "rt/channel.hpp"

namespace tuvra {

inline constexpr std::string_view kPathHasNoFileName = "path has no file name";
inline constexpr std::string_view kIncompleteTransfer = "incomplete-transfer";

// One viewer event against the table: emits the page events and returns the
// answers for the viewer (none or one).
rt::Task<std::vector<FileEvent>> handle_file_event(IncomingTransfers& table, FileEvent event,
                                                   EventSink& events);

// Ends when the files queue is closed and empty. `files` and `peer` are the
// session's own: once its table is gone (the session ended) items are
// dropped.
rt::Task<void> files_task(std::shared_ptr<EventSink> events, rt::Receiver<FilesMessage> queue,
                          std::shared_ptr<FileTransferState> files, std::weak_ptr<WebRtcPeer> peer);

// Offer, chunks and done for the file at `path` on the peer's "files" channel.
// Each step on the file (its size and opening, each read) waits on the disk
// off the runtime's threads, for at most disk_limit; past it the send fails
// with kDiskNoAnswer.
rt::Task<std::expected<void, std::string>> send_file(WebRtcPeer& peer, const std::filesystem::path& path,
                                                     rt::Duration disk_limit = kDiskLimit);

// A random version-4 UUID in its 36-character lower-case text form.
std::string new_transfer_id();
std::string uuid_v4_text(std::array<std::byte, 16> random);

}  // namespace tuvra
