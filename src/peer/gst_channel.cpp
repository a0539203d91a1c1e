#include "peer/gst_channel.hpp"

#include <gst/webrtc/webrtc.h>

#include <boost/asio/post.hpp>

#include "log/logger.hpp"

namespace tuvra::gst {
namespace {

constexpr std::string_view kTarget = "tuvra_sharer::webrtc_peer";

std::uint64_t cost_of(const ChannelMessage& message) { return message.bytes.size() + kMessageCost; }

using Weak = std::weak_ptr<GstDataChannel>;

void free_weak(gpointer data, GClosure*) { delete static_cast<Weak*>(data); }

void on_string(GstWebRTCDataChannel*, gchar* text, gpointer data) {
  if (auto self = static_cast<Weak*>(data)->lock()) {
    std::string_view view = text ? std::string_view(text) : std::string_view();
    self->push_message({true, std::vector<std::uint8_t>(view.begin(), view.end())});
  }
}

void on_data(GstWebRTCDataChannel*, GBytes* bytes, gpointer data) {
  if (auto self = static_cast<Weak*>(data)->lock()) {
    gsize size = 0;
    auto* p = bytes ? static_cast<const std::uint8_t*>(g_bytes_get_data(bytes, &size)) : nullptr;
    self->push_message({false, p ? std::vector<std::uint8_t>(p, p + size) : std::vector<std::uint8_t>()});
  }
}

void on_close(GstWebRTCDataChannel*, gpointer data) {
  if (auto self = static_cast<Weak*>(data)->lock()) self->push_close();
}

}  // namespace

bool ChannelGate::take_backlog(std::uint64_t n) {
  std::uint64_t held = backlog_.load();
  do {
    if (held + n > kPeerBacklogLimit) return false;
  } while (!backlog_.compare_exchange_weak(held, held + n));
  return true;
}

std::shared_ptr<GstDataChannel> GstDataChannel::wrap(GstWebRTCDataChannel* channel,
                                                     std::shared_ptr<ChannelGate> gate,
                                                     std::uint64_t max_buffered,
                                                     std::chrono::milliseconds room_limit) {
  std::shared_ptr<GstDataChannel> self(new GstDataChannel());
  self->channel_ = static_cast<GstWebRTCDataChannel*>(g_object_ref(channel));
  gchar* label = nullptr;
  g_object_get(channel, "label", &label, nullptr);
  self->label_ = label ? label : "";
  g_free(label);
  self->gate_ = std::move(gate);
  self->max_buffered_ = max_buffered;
  self->room_limit_ = room_limit;
  auto connect = [&](const char* signal, GCallback callback) {
    self->signal_ids_.push_back(
        g_signal_connect_data(channel, signal, callback, new Weak(self), free_weak, GConnectFlags(0)));
  };
  connect("on-message-string", G_CALLBACK(on_string));
  connect("on-message-data", G_CALLBACK(on_data));
  connect("on-close", G_CALLBACK(on_close));
  return self;
}

GstDataChannel::~GstDataChannel() {
  {
    std::lock_guard lock(mutex_);
    drop_queue_locked();
  }
  for (gulong id : signal_ids_) g_signal_handler_disconnect(channel_, id);
  g_object_unref(channel_);
}

DataChannelState GstDataChannel::ready_state() const {
  GstWebRTCDataChannelState state = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
  g_object_get(channel_, "ready-state", &state, nullptr);
  switch (state) {
    case GST_WEBRTC_DATA_CHANNEL_STATE_CONNECTING:
      return DataChannelState::Connecting;
    case GST_WEBRTC_DATA_CHANNEL_STATE_OPEN:
      return DataChannelState::Open;
    case GST_WEBRTC_DATA_CHANNEL_STATE_CLOSING:
      return DataChannelState::Closing;
    default:
      return DataChannelState::Closed;
  }
}

void GstDataChannel::set_handlers(Handlers handlers) {
  {
    std::lock_guard lock(mutex_);
    handlers_ = std::move(handlers);
    have_handlers_ = true;
    // Nobody reads this channel: what came before the handlers goes too.
    if (!handlers_.on_message) drop_queue_locked();
  }
  kick();
}

void GstDataChannel::drop_queue_locked() {
  queue_.clear();
  gate_->give_backlog(queued_bytes_);
  queued_bytes_ = 0;
}

void GstDataChannel::push_message(ChannelMessage message) {
  const std::uint64_t cost = cost_of(message);
  std::uint64_t passed_limit = 0;
  {
    std::lock_guard lock(mutex_);
    if (close_seen_ || over_backlog_ || gate_->state() == ChannelGate::State::Refused) return;
    if (have_handlers_ && !handlers_.on_message) return;
    if (queued_bytes_ + cost > kChannelBacklogLimit) {
      passed_limit = kChannelBacklogLimit;
    } else if (!gate_->take_backlog(cost)) {
      passed_limit = kPeerBacklogLimit;
    } else {
      queued_bytes_ += cost;
      queue_.emplace_back(std::move(message));
    }
    over_backlog_ = passed_limit != 0;
  }
  if (passed_limit != 0) {
    close_for_backlog(passed_limit);
    return;
  }
  kick();
}

void GstDataChannel::close_for_backlog(std::uint64_t limit) {
  // Off the stack's thread: closing calls back into the stack.
  boost::asio::post(rt::executor(), [self = shared_from_this(), limit] {
    TLOG_WARN(kTarget, "data channel {}: unread messages passed {} bytes; closing it", self->label_, limit);
    gst_webrtc_data_channel_close(self->channel_);
  });
}

void GstDataChannel::push_close() {
  {
    std::lock_guard lock(mutex_);
    if (close_seen_) return;
    close_seen_ = true;
    if (gate_->state() != ChannelGate::State::Refused) queue_.emplace_back(Closed{});
  }
  kick();
}

void GstDataChannel::gate_changed() {
  if (gate_->state() == ChannelGate::State::Refused) {
    {
      std::lock_guard lock(mutex_);
      drop_queue_locked();
    }
    gst_webrtc_data_channel_close(channel_);
    return;
  }
  kick();
}

void GstDataChannel::kick() {
  {
    std::lock_guard lock(mutex_);
    if (draining_ || !have_handlers_ || queue_.empty() || gate_->state() != ChannelGate::State::Open) return;
    draining_ = true;
  }
  rt::spawn(drain(shared_from_this()), "data-channel");
}

rt::Task<void> GstDataChannel::drain(std::shared_ptr<GstDataChannel> self) {
  for (;;) {
    Event event;
    Handlers handlers;
    {
      std::lock_guard lock(self->mutex_);
      if (self->queue_.empty() || self->gate_->state() != ChannelGate::State::Open) {
        self->draining_ = false;
        co_return;
      }
      event = std::move(self->queue_.front());
      self->queue_.pop_front();
      if (auto* message = std::get_if<ChannelMessage>(&event)) {
        const std::uint64_t cost = cost_of(*message);
        self->queued_bytes_ -= cost;
        self->gate_->give_backlog(cost);
      }
      handlers = self->handlers_;
    }
    if (auto* message = std::get_if<ChannelMessage>(&event)) {
      if (handlers.on_message) co_await handlers.on_message(std::move(*message));
    } else if (handlers.on_close) {
      co_await handlers.on_close();
    }
  }
}

std::expected<void, std::string> GstDataChannel::send_text(const std::string& text) {
  GError* err = nullptr;
  if (!gst_webrtc_data_channel_send_string_full(channel_, text.c_str(), &err)) {
    std::string message = err && err->message ? err->message : "data channel send failed";
    if (err) g_error_free(err);
    return std::unexpected(message);
  }
  return {};
}

rt::Task<std::expected<void, std::string>> GstDataChannel::send_binary(std::vector<std::uint8_t> bytes) {
  // The stack queues whatever it is given; waiting here keeps a large file
  // from piling up in memory ahead of the network.
  auto deadline = std::chrono::steady_clock::now() + room_limit_;
  for (;;) {
    guint64 buffered = 0;
    g_object_get(channel_, "buffered-amount", &buffered, nullptr);
    if (buffered <= max_buffered_ || ready_state() != DataChannelState::Open) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      co_return std::unexpected(std::string("data channel send timed out waiting for the viewer"));
    }
    co_await rt::sleep(std::chrono::milliseconds(2));
  }
  GBytes* data = g_bytes_new(bytes.data(), bytes.size());
  GError* err = nullptr;
  bool ok = gst_webrtc_data_channel_send_data_full(channel_, data, &err);
  g_bytes_unref(data);
  if (!ok) {
    std::string message = err && err->message ? err->message : "data channel send failed";
    if (err) g_error_free(err);
    co_return std::unexpected(message);
  }
  co_return std::expected<void, std::string>{};
}

}  // namespace tuvra::gst
