/*
 * Adapts a GStreamer WebRTC data channel. Its three signals reach the wrapper through a weak
 * reference; messages are copied into the ChannelBacklog under mutex_, and push_close queues the
 * close. kick starts one drain task at a time, guarded by draining_. That task takes items under
 * the lock and awaits the handlers outside it, only while the gate is Open; set_handlers,
 * gate_changed and push_close call kick again. A backlog bound passed on a stack thread closes the
 * channel later on the runtime's executor, and sends check the gate first.
 */
#include "peer/gst_channel.hpp"

#include <gst/webrtc/webrtc.h>

#include <boost/asio/post.hpp>
#include <optional>
#include <string_view>

#include "log/logger.hpp"

namespace tuvra::gst {
namespace {

constexpr std::string_view kTarget = "tuvra_sharer::webrtc_peer";

using Weak = std::weak_ptr<GstDataChannel>;

// Each connection owns one heap Weak, freed when its handler is disconnected; the weak reference
// lets a signal fire after the wrapper died and do nothing.
void free_weak(gpointer data, GClosure*) { delete static_cast<Weak*>(data); }

void on_string(GstWebRTCDataChannel*, gchar* text, gpointer data) {
  if (auto self = static_cast<Weak*>(data)->lock()) {
    std::string_view view = text ? std::string_view(text) : std::string_view();
    // true here and false in on_data tell text from binary; a null text becomes an empty text
    // message.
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

std::shared_ptr<GstDataChannel> GstDataChannel::wrap(GstWebRTCDataChannel* channel, GstElement* sender,
                                                     std::shared_ptr<ChannelGate> gate,
                                                     std::uint64_t max_buffered,
                                                     std::chrono::milliseconds room_limit) {
  std::shared_ptr<GstDataChannel> self(new GstDataChannel(std::move(gate)));
  // The wrapper holds its own reference to the channel, released in the destructor after the
  // handlers are gone.
  self->channel_ = static_cast<GstWebRTCDataChannel*>(g_object_ref(channel));
  self->sender_ = sender;
  gchar* label = nullptr;
  g_object_get(channel, "label", &label, nullptr);
  self->label_ = label ? label : "";
  g_free(label);
  self->max_buffered_ = max_buffered;
  self->room_limit_ = room_limit;
  // Each signal gets its own Weak copy, and the ids are kept so the destructor can disconnect all
  // three.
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
  // Disconnecting first means no signal runs on a wrapper being torn down, and it frees each Weak
  // through free_weak.
  for (gulong id : signal_ids_) g_signal_handler_disconnect(channel_, id);
  g_object_unref(channel_);
  if (sender_) gst_object_unref(sender_);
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
    // Every state not listed, closed included, maps to Closed.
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
    if (!handlers_.on_message) backlog_.drop_messages();
  }
  // Outside the lock, kick delivers what waited before the handlers existed.
  kick();
}

namespace {

bool delivers(ChannelGate::State state) {
  return state == ChannelGate::State::Pending || state == ChannelGate::State::Open;
}

// Why nothing may be sent to the viewer now, if so.
std::optional<std::string_view> send_refusal(ChannelGate::State state) {
  switch (state) {
    case ChannelGate::State::Open:
      return std::nullopt;
    case ChannelGate::State::Pending:
      return kViewerNotChecked;
    case ChannelGate::State::Refused:
      return kViewerRefused;
    case ChannelGate::State::Ended:
      break;
  }
  return kPeerClosed;
}

}  // namespace

void GstDataChannel::push_message(ChannelMessage message) {
  // Zero means no bound was passed; closing waits until the lock is released.
  std::uint64_t passed_limit = 0;
  {
    std::lock_guard lock(mutex_);
    if (!delivers(gate_->state())) return;
    // Before set_handlers messages are held; afterwards a channel without a message handler keeps
    // nothing.
    if (have_handlers_ && !handlers_.on_message) return;
    switch (backlog_.add(std::move(message), handlers_.latest_only)) {
      case ChannelBacklog::Added::Queued:
      case ChannelBacklog::Added::Replaced:
        break;
      case ChannelBacklog::Added::Dropped:
        return;
      case ChannelBacklog::Added::PassedChannelLimit:
        passed_limit = kChannelBacklogLimit;
        break;
      case ChannelBacklog::Added::PassedPeerLimit:
        passed_limit = kPeerBacklogLimit;
        break;
    }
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
    // limit is the bound passed, 8 MiB per channel or 16 MiB per peer.
    TLOG_WARN(kTarget, "data channel {}: unread messages passed {} bytes; closing it", self->label_, limit);
    self->close();
  });
}

void GstDataChannel::close() { gst_webrtc_data_channel_close(channel_); }

void GstDataChannel::push_close() {
  const auto state = gate_->state();
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard lock(mutex_);
    // A second call returns here, so the hooks run and the backlog changes only once.
    if (closed_) return;
    closed_ = true;
    hooks.swap(closed_hooks_);
    // What the viewer sent before its close belongs to a conversation that is
    // over; applied later it would land in whatever the session holds then.
    if (delivers(state)) {
      // Pending and Open still queue the Closed marker so on_close reaches the handlers; Refused
      // and Ended drop everything.
      backlog_.close();
    } else {
      backlog_.clear();
    }
  }
  // The stack reports the close once both ends are done with the stream, so
  // nothing more leaves through the sender. An ended peer stops it with the
  // rest of the pipeline.
  if (sender_ && state != ChannelGate::State::Ended) {
    // Locking the state keeps a later state change of the pipeline from restarting the element
    // once it is stopped.
    gst_element_set_locked_state(sender_, TRUE);
    gst_element_set_state(sender_, GST_STATE_NULL);
  }
  // Hooks run outside the lock, so a hook may call back into the wrapper.
  for (auto& hook : hooks) hook();
  kick();
}

void GstDataChannel::add_closed_hook(std::function<void()> hook) {
  {
    std::lock_guard lock(mutex_);
    if (!closed_) {
      closed_hooks_.push_back(std::move(hook));
      return;
    }
  }
  hook();
}

void GstDataChannel::gate_changed() {
  const auto state = gate_->state();
  if (!delivers(state)) {
    {
      std::lock_guard lock(mutex_);
      // Refused and Ended drop what waits, under the same lock push_message adds under.
      backlog_.clear();
    }
    // An ended peer's pipeline stops by itself; a refused viewer's channels are closed.
    if (state == ChannelGate::State::Refused) close();
    return;
  }
  kick();
}

void GstDataChannel::kick() {
  {
    std::lock_guard lock(mutex_);
    // Pending holds messages without draining; gate_changed calls kick again when the gate opens.
    if (draining_ || !have_handlers_ || backlog_.empty() || gate_->state() != ChannelGate::State::Open)
      return;
    draining_ = true;
  }
  // draining_ was set under the lock, so this is the only drain until that task clears it.
  rt::spawn(drain(shared_from_this()), "data-channel");
}

rt::Task<void> GstDataChannel::drain(std::shared_ptr<GstDataChannel> self) {
  for (;;) {
    std::optional<ChannelBacklog::Item> item;
    Handlers handlers;
    {
      std::lock_guard lock(self->mutex_);
      // A gate that left Open ends the task with messages still queued; the next kick resumes
      // them.
      if (self->gate_->state() == ChannelGate::State::Open) item = self->backlog_.take();
      if (!item) {
        self->draining_ = false;
        co_return;
      }
      // The handlers are copied, so a set_handlers during the await does not change the ones being
      // called.
      handlers = self->handlers_;
    }
    if (auto* message = std::get_if<ChannelMessage>(&*item)) {
      // Each handler is awaited before the next item is taken, which keeps delivery in arrival
      // order.
      if (handlers.on_message) co_await handlers.on_message(std::move(*message));
    } else if (handlers.on_close) {
      co_await handlers.on_close();
    }
  }
}

std::expected<void, std::string> GstDataChannel::send_text(const std::string& text) {
  if (auto refused = send_refusal(gate_->state())) return std::unexpected(std::string(*refused));
  GError* err = nullptr;
  // Text goes out at once, without the wait for buffer room that send_binary does.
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
    // Asked anew after each wait: a second transport's check may refuse the viewer.
    if (auto refused = send_refusal(gate_->state())) co_return std::unexpected(std::string(*refused));
    guint64 buffered = 0;
    g_object_get(channel_, "buffered-amount", &buffered, nullptr);
    // A channel no longer open does not wait; the send below is attempted at once.
    if (buffered <= max_buffered_ || ready_state() != DataChannelState::Open) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      co_return std::unexpected(std::string("data channel send timed out waiting for the viewer"));
    }
    // With a room limit of 1000 ms, this polls roughly 500 times before giving up.
    co_await rt::sleep(std::chrono::milliseconds(2));
  }
  GBytes* data = g_bytes_new(bytes.data(), bytes.size());
  GError* err = nullptr;
  bool ok = gst_webrtc_data_channel_send_data_full(channel_, data, &err);
  // g_bytes_new copied the vector, so the GBytes can be released right after the call.
  g_bytes_unref(data);
  if (!ok) {
    std::string message = err && err->message ? err->message : "data channel send failed";
    if (err) g_error_free(err);
    co_return std::unexpected(message);
  }
  co_return std::expected<void, std::string>{};
}

}  // namespace tuvra::gst
