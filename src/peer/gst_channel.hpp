// A data channel of the stack, as our DataChannel: its signals only copy the
// message into the channel's own FIFO, which one task at a time drains into
// the handlers, in arrival order, once the peer's certificate check passed.
//
// The stack hands every message over at once, however slowly we take them,
// and holding its thread would stall the whole peer without slowing the
// viewer. So the FIFO has a byte bound, per channel and for all channels of a
// peer together: a message that would pass it closes the channel with a
// warning line, and that channel's later messages are dropped. A channel
// without a message handler drops each message as it arrives.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <variant>

#include "peer/webrtc_peer.hpp"
#include "peer/gst_util.hpp"

typedef struct _GstWebRTCDataChannel GstWebRTCDataChannel;

namespace tuvra::gst {

// What one channel may hold unread, and all channels of a peer together.
// Each message counts its bytes plus a fixed cost, so that a flood of empty
// messages is bounded too.
inline constexpr std::uint64_t kChannelBacklogLimit = 8u << 20;
inline constexpr std::uint64_t kPeerBacklogLimit = 16u << 20;
inline constexpr std::uint64_t kMessageCost = 64;

// Shared by the channels of one peer: whether the viewer's certificate was
// checked (channels hold their traffic while it is pending and drop it once
// refused), and the bytes all of them hold unread.
class ChannelGate {
 public:
  enum class State { Pending, Open, Refused };
  State state() const { return state_.load(); }
  void set(State s) { state_.store(s); }

  // False, taking nothing, when n more bytes would pass the peer's limit.
  bool take_backlog(std::uint64_t n);
  void give_backlog(std::uint64_t n) { backlog_.fetch_sub(n); }

 private:
  std::atomic<State> state_{State::Pending};
  std::atomic<std::uint64_t> backlog_{0};
};

class GstDataChannel final : public DataChannel, public std::enable_shared_from_this<GstDataChannel> {
 public:
  // Called on the stack's thread when the channel appears; connects its signals there.
  static std::shared_ptr<GstDataChannel> wrap(GstWebRTCDataChannel* channel,
                                              std::shared_ptr<ChannelGate> gate, std::uint64_t max_buffered,
                                              std::chrono::milliseconds room_limit);
  ~GstDataChannel() override;

  const std::string& label() const override { return label_; }
  DataChannelState ready_state() const override;
  void set_handlers(Handlers handlers) override;
  std::expected<void, std::string> send_text(const std::string& text) override;
  rt::Task<std::expected<void, std::string>> send_binary(std::vector<std::uint8_t> bytes) override;

  // The gate changed: start delivering, or drop what waits and close.
  void gate_changed();

  // Signal side (stack threads).
  void push_message(ChannelMessage message);
  void push_close();

 private:
  struct Closed {};
  using Event = std::variant<ChannelMessage, Closed>;

  GstDataChannel() = default;
  void kick();
  // With mutex_ held: empties the FIFO and gives its bytes back.
  void drop_queue_locked();
  void close_for_backlog(std::uint64_t limit);
  static rt::Task<void> drain(std::shared_ptr<GstDataChannel> self);

  GstWebRTCDataChannel* channel_ = nullptr;
  std::string label_;
  std::shared_ptr<ChannelGate> gate_;
  std::uint64_t max_buffered_ = 0;
  std::chrono::milliseconds room_limit_{};
  std::vector<gulong> signal_ids_;

  std::mutex mutex_;
  std::deque<Event> queue_;
  std::uint64_t queued_bytes_ = 0;
  Handlers handlers_;
  bool have_handlers_ = false;
  bool draining_ = false;
  bool close_seen_ = false;
  bool over_backlog_ = false;
};

}  // namespace tuvra::gst
