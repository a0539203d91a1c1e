// The "files" data channel as file transfer sees it: the items the routing
// puts into the files queue, and the two send operations back to the viewer.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "files/wire.hpp"
#include "peer/webrtc_peer.hpp"
#include "rt/runtime.hpp"

namespace tuvra {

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

// Sends on the most recently opened "files" channel, whose slot stays locked
// across the send: one event as one text message, one chunk as one binary one.
rt::Task<std::expected<void, std::string>> send_file_event(WebRtcPeer& peer, FileEvent event);
rt::Task<std::expected<void, std::string>> send_file_chunk(WebRtcPeer& peer, std::vector<std::uint8_t> bytes);

}  // namespace tuvra
