// The peer's data channels: admission of the ones the viewer opens (at most
// kMaxDataChannels over the peer's life; later ones are closed one after
// another), the element that sends each channel's stream, and the DTLS gate
// that lets traffic through once the viewer's certificate matches its offer.
#include <fmt/format.h>

#include <vector>

#include "log/debug_log.hpp"
#include "log/logger.hpp"
#include "peer/dtls_check.hpp"
#include "peer/webrtc_peer_impl.hpp"
#include "rt/spawn_on.hpp"

namespace tuvra {

using namespace peer_detail;

void WebRtcPeerImpl::accept_channel(GstWebRTCDataChannel* channel) {
  auto self = shared_from_this();
  auto wrapped = gst::GstDataChannel::wrap(channel, channel_sender(channel), gate, options.max_buffered_bytes,
                                           options.timings.send_room_limit);
  bool accepted;
  std::shared_ptr<RefusedStop> refused;
  {
    std::lock_guard lock(mutex);
    if (closed) return;
    accepted = channels_accepted < kMaxDataChannels;
    if (accepted) ++channels_accepted;
    // Refused ones too: a channel gives its thread back once the stack reports it closed.
    channels.push_back(wrapped);
    refused = refused_stop;
  }
  // The stack tells the viewer a channel is open before it is handed over
  // here: one that a refused viewer opened is closed like the others.
  if (refused) {
    refused->closing.fetch_add(1);
    close_for_refusal(wrapped, refused);
    return;
  }
  if (!accepted) {
    refuse_channel(std::move(wrapped));
    return;
  }
  boost::asio::post(strand, [self, wrapped] {
    DataChannelCallback callback;
    {
      std::lock_guard lock(self->mutex);
      callback = self->data_channel_callback;
    }
    if (!callback) return;
    // The coroutine runs inside this lambda, which keeps the callback alive.
    rt::spawn_on(
        self->strand,
        [callback = std::move(callback), wrapped]() -> rt::Task<void> { co_await callback(wrapped); },
        "data-channel setup");
  });
}

void WebRtcPeerImpl::check_dtls(GObject* transport) {
  GstWebRTCDTLSTransportState state = GST_WEBRTC_DTLS_TRANSPORT_STATE_NEW;
  g_object_get(transport, "state", &state, nullptr);
  if (state != GST_WEBRTC_DTLS_TRANSPORT_STATE_CONNECTED) return;
  gchar* pem = nullptr;
  g_object_get(transport, "remote-certificate", &pem, nullptr);
  std::string certificate = pem ? pem : "";
  g_free(pem);
  std::vector<sdp::Fingerprint> expected;
  {
    std::lock_guard lock(mutex);
    expected = fingerprints;
  }
  rt::spawn_on(strand, check_certificate_task(std::move(certificate), std::move(expected)),
               "certificate-check", shared_from_this());
}

rt::Task<void> WebRtcPeerImpl::check_certificate_task(std::string certificate,
                                                      std::vector<sdp::Fingerprint> expected) {
  if (options.before_certificate_check) co_await options.before_certificate_check();
  if (gate->state() == ChannelGate::State::Refused || gate->state() == ChannelGate::State::Ended) co_return;
  auto checked = check_certificate(certificate, expected);
  if (!checked) {
    refuse_peer(checked.error());
    co_return;
  }
  if (gate->state() == ChannelGate::State::Open) co_return;
  debug_log("[webrtc_peer] viewer DTLS certificate matches its offer");
  gate->set(ChannelGate::State::Open);
  std::vector<std::shared_ptr<gst::GstDataChannel>> open;
  {
    std::lock_guard lock(mutex);
    open = channels;
  }
  {
    std::lock_guard lock(track->mutex);
    track->verified = true;
  }
  for (auto& c : open) c->gate_changed();
}

GstElement* WebRtcPeerImpl::sctp_encoder_ref() {
  {
    std::lock_guard lock(mutex);
    if (sctp_encoder) return static_cast<GstElement*>(gst_object_ref(sctp_encoder));
  }
  GstElement* encoder = nullptr;
  GstIterator* it = gst_bin_iterate_elements(GST_BIN(webrtc));
  GValue item = G_VALUE_INIT;
  while (!encoder && gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
    auto* element = GST_ELEMENT(g_value_get_object(&item));
    GstElementFactory* factory = gst_element_get_factory(element);
    if (factory && std::string_view(GST_OBJECT_NAME(factory)) == internal::kSctpEncoder) {
      encoder = static_cast<GstElement*>(gst_object_ref(element));
    }
    g_value_reset(&item);
  }
  g_value_unset(&item);
  gst_iterator_free(it);
  if (!encoder) return nullptr;
  std::lock_guard lock(mutex);
  if (!sctp_encoder) sctp_encoder = static_cast<GstElement*>(gst_object_ref(encoder));
  return encoder;
}

GstElement* WebRtcPeerImpl::channel_sender(GstWebRTCDataChannel* channel) {
  gint id = -1;
  g_object_get(channel, "id", &id, nullptr);
  if (id < 0) return nullptr;
  GstElement* encoder = sctp_encoder_ref();
  if (!encoder) return nullptr;
  std::string pad_name = internal::kSctpSinkPadPrefix + std::to_string(id);
  gst::ObjectPtr<GstPad> sink(gst_element_get_static_pad(encoder, pad_name.c_str()));
  gst_object_unref(encoder);
  gst::ObjectPtr<GstPad> feeding(sink ? gst_pad_get_peer(sink.get()) : nullptr);
  return feeding ? gst_pad_get_parent_element(feeding.get()) : nullptr;
}

void WebRtcPeerImpl::refuse_channel(std::shared_ptr<gst::GstDataChannel> channel) {
  bool first, start;
  {
    std::lock_guard lock(mutex);
    first = channels_refused++ == 0;
    refusals.push_back(channel);
    start = !refusal_in_flight;
  }
  if (first) {
    TLOG_WARN(kTarget, "the viewer opened more than {} data channels; closing the rest as they open",
              kMaxDataChannels);
  }
  channel->set_handlers({});
  if (start)
    boost::asio::post(rt::executor(), [self = shared_from_this()] { self->close_next_refusal(nullptr); });
}

// The stack's SCTP resets one stream at a time: a reset asked for while
// another is under way can be lost, and under the viewer's traffic whole
// runs of channels then stay half closed, each with its threads. So refused
// channels are closed one after another, the next once the stack reports the
// last one closed, or after channel_close_limit if it never does.
void WebRtcPeerImpl::close_next_refusal(const gst::GstDataChannel* done) {
  std::shared_ptr<gst::GstDataChannel> next;
  {
    std::lock_guard lock(mutex);
    if (refusal_in_flight != done) return;
    refusal_in_flight = nullptr;
    if (refusals.empty() || closed) return;
    next = std::move(refusals.front());
    refusals.pop_front();
    refusal_in_flight = next.get();
  }
  Weak weak = shared_from_this();
  const gst::GstDataChannel* raw = next.get();
  next->add_closed_hook([weak, raw] {
    boost::asio::post(rt::executor(), [weak, raw] {
      if (auto self = weak.lock()) self->close_next_refusal(raw);
    });
  });
  next->close();
  rt::spawn(
      [weak, raw, limit = options.timings.channel_close_limit]() -> rt::Task<void> {
        co_await rt::sleep(limit);
        if (auto self = weak.lock()) self->close_next_refusal(raw);
      },
      "refused-channel-close");
}

void WebRtcPeerImpl::refuse_peer(const std::string& why) {
  TLOG_WARN(kTarget, "refusing the viewer: {}", why);
  debug_log(fmt::format("[webrtc_peer] DTLS fingerprint check failed: {}", why));
  gate->set(ChannelGate::State::Refused);
  auto stop = std::make_shared<RefusedStop>();
  stop->stop = [weak = Weak(shared_from_this())] {
    if (auto self = weak.lock()) self->shut_pipeline();
  };
  std::vector<std::shared_ptr<gst::GstDataChannel>> open;
  {
    std::lock_guard lock(mutex);
    open = channels;
    stop->closing = open.size();
    refused_stop = stop;
    ice_handler_silenced = true;
  }
  {
    std::lock_guard lock(track->mutex);
    track->verified = false;
  }
  for (auto& c : open) close_for_refusal(c, stop);
  rt::spawn(
      [stop, limit = options.timings.channel_close_limit]() -> rt::Task<void> {
        co_await rt::sleep(limit);
        stop->now();
      },
      "refused-viewer-stop");
  if (failure_callback) failure_callback(std::string(kDtlsMismatchReason));
}

// Counted in stop->closing by the caller.
void WebRtcPeerImpl::close_for_refusal(const std::shared_ptr<gst::GstDataChannel>& channel,
                                       const std::shared_ptr<RefusedStop>& stop) {
  channel->add_closed_hook([stop] { stop->one_closed(); });
  // Drops what waits and closes it, the gate being shut.
  channel->gate_changed();
}

}  // namespace tuvra
