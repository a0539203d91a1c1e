// A data channel of the stack, as our DataChannel: its signals only copy the
// message into the channel's own FIFO, which one task at a time drains into
// the handlers, in arrival order, once the peer's certificate check passed.
#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <variant>

#include "webrtc_peer.hpp"
#include "webrtc_peer/gst_util.hpp"

typedef struct _GstWebRTCDataChannel GstWebRTCDataChannel;

namespace tuvra::gst {

// Whether the viewer's certificate was checked: channels hold their traffic
// while it is pending and drop it once refused.
class ChannelGate {
 public:
  enum class State { Pending, Open, Refused };
  State state() const { return state_.load(); }
  void set(State s) { state_.store(s); }

 private:
  std::atomic<State> state_{State::Pending};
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
  static rt::Task<void> drain(std::shared_ptr<GstDataChannel> self);

  GstWebRTCDataChannel* channel_ = nullptr;
  std::string label_;
  std::shared_ptr<ChannelGate> gate_;
  std::uint64_t max_buffered_ = 0;
  std::chrono::milliseconds room_limit_{};
  std::vector<gulong> signal_ids_;

  std::mutex mutex_;
  std::deque<Event> queue_;
  Handlers handlers_;
  bool have_handlers_ = false;
  bool draining_ = false;
  bool close_seen_ = false;
};

}  // namespace tuvra::gst
