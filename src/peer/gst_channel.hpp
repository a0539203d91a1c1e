// A data channel of the stack, as our DataChannel: its signals only copy the
// message into the channel's backlog (peer/channel_backlog.hpp), which one
// task at a time drains into the handlers, in arrival order, once the peer's
// certificate check passed. A message that would pass the backlog's bound
// closes the channel with a warning line, and that channel's later messages
// are dropped. A channel without a message handler drops each message as it
// arrives. It sends only while the check has passed, as the gate says.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "peer/channel_backlog.hpp"
#include "peer/gst_util.hpp"
#include "peer/peer_values.hpp"

typedef struct _GstWebRTCDataChannel GstWebRTCDataChannel;

namespace tuvra::gst {

class GstDataChannel final : public DataChannel, public std::enable_shared_from_this<GstDataChannel> {
 public:
  // Called on the stack's thread when the channel appears; connects its signals
  // there. sender, if known, is the element of the stack that runs the
  // channel's outgoing stream on a thread of its own; the wrapper takes over
  // that reference and stops the element once the channel has closed, which the
  // stack itself does only when the peer ends.
  static std::shared_ptr<GstDataChannel> wrap(GstWebRTCDataChannel* channel, GstElement* sender,
                                              std::shared_ptr<ChannelGate> gate, std::uint64_t max_buffered,
                                              std::chrono::milliseconds room_limit);
  ~GstDataChannel() override;

  const std::string& label() const override { return label_; }
  DataChannelState ready_state() const override;
  void set_handlers(Handlers handlers) override;
  std::expected<void, std::string> send_text(const std::string& text) override;
  rt::Task<std::expected<void, std::string>> send_binary(std::vector<std::uint8_t> bytes) override;

  // The gate changed: start delivering, or drop what waits (and close, when
  // the viewer was refused).
  void gate_changed();
  // Starts the stack's closing handshake; calls back into the stack, so never
  // on its thread.
  void close() override;

  // Signal side (stack threads).
  void push_message(ChannelMessage message);
  void push_close();
  // Called on the stack's thread once the stack reports the channel closed,
  // at once when it already has; each hook added is called.
  void add_closed_hook(std::function<void()> hook);

 private:
  explicit GstDataChannel(std::shared_ptr<ChannelGate> gate) : gate_(gate), backlog_(std::move(gate)) {}
  void kick();
  void close_for_backlog(std::uint64_t limit);
  static rt::Task<void> drain(std::shared_ptr<GstDataChannel> self);

  GstWebRTCDataChannel* channel_ = nullptr;
  GstElement* sender_ = nullptr;
  std::string label_;
  std::shared_ptr<ChannelGate> gate_;
  std::uint64_t max_buffered_ = 0;
  std::chrono::milliseconds room_limit_{};
  std::vector<gulong> signal_ids_;

  std::mutex mutex_;
  ChannelBacklog backlog_;
  Handlers handlers_;
  std::vector<std::function<void()>> closed_hooks_;
  bool closed_ = false;
  bool have_handlers_ = false;
  bool draining_ = false;
};

}  // namespace tuvra::gst
