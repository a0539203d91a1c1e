// Routing of the viewer's data channels (the viewer opens them, we accept):
// "input" carries one InputEvent per message into the input queue, "files"
// carries file events (text) and chunks (binary) into the files queue, and
// the two send operations of the "files" channel.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "files/wire.hpp"
#include "input/wire.hpp"
#include "rt/channel.hpp"
#include "peer/webrtc_peer.hpp"

namespace tuvra {

inline constexpr std::string_view kInputChannelLabel = "input";
inline constexpr std::string_view kFilesChannelLabel = "files";
inline constexpr std::size_t kFilesQueueCapacity = 256;
inline constexpr std::string_view kFilesChannelNotOpen = "files data channel not open";

// One item of the files queue: a file event read from a text message, or the
// bytes of one binary message, unexamined.
struct FilesMessage {
  struct Event {
    FileEvent event;
    bool operator==(const Event&) const = default;
  };
  struct Chunk {
    std::vector<std::uint8_t> bytes;
    bool operator==(const Chunk&) const = default;
  };
  std::variant<Event, Chunk> value;
  bool operator==(const FilesMessage&) const = default;
};

// Installs the routing as the peer's data-channel handler. The handlers hold
// the only senders of both queues, so the queues close once the peer is gone.
void set_data_channel_handler(WebRtcPeer& peer, rt::Sender<InputCommand> input_tx,
                              rt::Sender<FilesMessage> files_tx);

// Sends on the most recently opened "files" channel, whose slot stays locked
// across the send: one event as one text message, one chunk as one binary one.
rt::Task<std::expected<void, std::string>> send_file_event(WebRtcPeer& peer, FileEvent event);
rt::Task<std::expected<void, std::string>> send_file_chunk(WebRtcPeer& peer, std::vector<std::uint8_t> bytes);

}  // namespace tuvra
