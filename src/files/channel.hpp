// The "files" data channel as file transfer sees it: the items the routing
// puts into the files queue, and the two send operations back to the viewer.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "files/wire.hpp"
#include "peer/channel_backlog.hpp"
#include "peer/webrtc_peer.hpp"
#include "rt/runtime.hpp"

namespace tuvra {

inline constexpr std::string_view kFilesChannelLabel = "files";
inline constexpr std::size_t kFilesQueueCapacity = 256;
inline constexpr std::string_view kFilesChannelNotOpen = "files data channel not open";
// What the files route may hold for the files task, for all "files" channels
// of a session together, from the channel's handing a message over until the
// files task is done with it: a message taken from a channel's backlog no
// longer counts there. As much as one backlog holds, so that a message of any
// size a channel takes passes while nothing else is held. Each message costs
// what it costs in the backlog, its bytes and kMessageCost.
inline constexpr std::uint64_t kFilesHeldLimit = kChannelBacklogLimit;

// The bytes the files route holds.
class FilesHeld {
 public:
  // One message's share, given back once the last copy of its item is gone.
  class Share {
   public:
    Share(std::shared_ptr<FilesHeld> held, std::uint64_t bytes) : held_(std::move(held)), bytes_(bytes) {}
    ~Share() { held_->bytes_.fetch_sub(bytes_); }
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;

   private:
    std::shared_ptr<FilesHeld> held_;
    std::uint64_t bytes_;
  };

  // The share of a message that costs this much, or null when it would pass
  // kFilesHeldLimit.
  static std::shared_ptr<const Share> take(const std::shared_ptr<FilesHeld>& held, std::uint64_t cost);

 private:
  std::atomic<std::uint64_t> bytes_{0};
};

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
  // What it holds of kFilesHeldLimit; no part of its value.
  std::shared_ptr<const FilesHeld::Share> held = nullptr;
  bool operator==(const FilesMessage& other) const { return value == other.value; }
};

// Sends on the most recently opened "files" channel, whose slot stays locked
// across the send: one event as one text message, one chunk as one binary one.
rt::Task<std::expected<void, std::string>> send_file_event(WebRtcPeer& peer, FileEvent event);
rt::Task<std::expected<void, std::string>> send_file_chunk(WebRtcPeer& peer, std::vector<std::uint8_t> bytes);

}  // namespace tuvra
