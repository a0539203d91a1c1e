// The peer's video: the track the streaming loop writes RTP to, the sender
// it reads the viewer's RTCP from, and the link of both to the stack, made at
// the first offer with the offer's VP8 payload type and changed when a later
// offer brings another.
#include <fmt/format.h>
#include <gst/app/gstappsrc.h>

#include "peer/webrtc_peer_impl.hpp"
#include "rt/timeout.hpp"

namespace tuvra {

using namespace peer_detail;

namespace {

constexpr std::uint32_t kClockRate = 90000;

class GstVideoTrack final : public VideoTrack {
 public:
  explicit GstVideoTrack(std::shared_ptr<TrackBinding> binding) : binding_(std::move(binding)) {}

  rt::Task<std::expected<RtpWrite, std::string>> write_rtp(RtpPacket packet) override {
    co_return write_now(std::move(packet));
  }

 private:
  std::expected<RtpWrite, std::string> write_now(RtpPacket packet) {
    GstElement* appsrc = nullptr;
    std::uint8_t pt;
    std::uint32_t ssrc;
    {
      std::lock_guard lock(binding_->mutex);
      if (!binding_->appsrc || !binding_->verified) return RtpWrite::Dropped;
      appsrc = static_cast<GstElement*>(gst_object_ref(binding_->appsrc));
      pt = binding_->payload_type;
      ssrc = binding_->ssrc;
    }
    if (packet.size() < kRtpHeaderSize) {
      gst_object_unref(appsrc);
      return std::unexpected(std::string("RTP packet shorter than its header"));
    }
    packet[1] = static_cast<std::uint8_t>((packet[1] & 0x80) | (pt & 0x7f));
    for (int b = 0; b < 4; ++b) packet[8 + b] = static_cast<std::uint8_t>(ssrc >> (24 - 8 * b));
    GstBuffer* buffer = gst_buffer_new_memdup(packet.data(), packet.size());
    GstFlowReturn flow = gst_app_src_push_buffer(GST_APP_SRC(appsrc), buffer);
    gst_object_unref(appsrc);
    if (flow != GST_FLOW_OK)
      return std::unexpected(fmt::format("RTP write refused: {}", gst_flow_get_name(flow)));
    return RtpWrite::Written;
  }

  std::shared_ptr<TrackBinding> binding_;
};

class GstRtpSender final : public RtpSender {
 public:
  explicit GstRtpSender(rt::Receiver<std::vector<std::uint8_t>> rx) : rx_(std::move(rx)) {}

  rt::Task<std::expected<std::vector<RtcpPacket>, std::string>> read_rtcp() override {
    auto next = co_await rx_.recv();
    if (!next) co_return std::unexpected(std::string("RTP sender stopped"));
    co_return parse_rtcp_compound(*next);
  }

 private:
  rt::Receiver<std::vector<std::uint8_t>> rx_;
};

}  // namespace

namespace peer_detail {

std::shared_ptr<VideoTrack> make_video_track(std::shared_ptr<TrackBinding> binding) {
  return std::make_shared<GstVideoTrack>(std::move(binding));
}

std::shared_ptr<RtpSender> make_rtp_sender(rt::Receiver<std::vector<std::uint8_t>> rtcp) {
  return std::make_shared<GstRtpSender>(std::move(rtcp));
}

}  // namespace peer_detail

namespace {

gst::CapsPtr video_caps(std::uint8_t payload_type, std::uint32_t ssrc) {
  return gst::CapsPtr(gst_caps_new_simple(
      "application/x-rtp", "media", G_TYPE_STRING, "video", "encoding-name", G_TYPE_STRING, "VP8", "payload",
      G_TYPE_INT, static_cast<int>(payload_type), "clock-rate", G_TYPE_INT, static_cast<int>(kClockRate),
      "ssrc", G_TYPE_UINT, ssrc, "rtcp-fb-nack", G_TYPE_BOOLEAN, TRUE, "rtcp-fb-nack-pli", G_TYPE_BOOLEAN,
      TRUE, "rtcp-fb-ccm-fir", G_TYPE_BOOLEAN, TRUE, "rtcp-fb-goog-remb", G_TYPE_BOOLEAN, TRUE, nullptr));
}

// Called on the thread that set the caps; wakes the relink that waits for them.
void on_input_caps(GstPad*, GParamSpec*, gpointer data) {
  (void)static_cast<rt::Sender<bool>*>(data)->try_send(true);
}
void free_caps_sender(gpointer data, GClosure*) { delete static_cast<rt::Sender<bool>*>(data); }

// The payload type of the caps the stack holds on its video input, if any.
std::optional<int> input_payload_type(GstPad* input) {
  gst::CapsPtr current(gst_pad_get_current_caps(input));
  if (!current || gst_caps_is_empty(current.get())) return std::nullopt;
  int pt = -1;
  if (!gst_structure_get_int(gst_caps_get_structure(current.get(), 0), "payload", &pt)) return std::nullopt;
  return pt;
}

}  // namespace

rt::Task<std::expected<void, std::string>> WebRtcPeerImpl::video_for(std::uint8_t payload_type) {
  if (!linked_payload_type) co_return link_video(payload_type);
  if (*linked_payload_type == payload_type) co_return std::expected<void, std::string>{};
  co_return co_await relink_video(payload_type);
}

std::expected<void, std::string> WebRtcPeerImpl::link_video(std::uint8_t pt) {
  std::uint32_t ssrc = random_u32();
  gst::CapsPtr caps = video_caps(pt, ssrc);
  GstPadTemplate* templ = gst_element_get_pad_template(webrtc, internal::kSinkPadTemplate);
  gst::ObjectPtr<GstPad> sink(gst_element_request_pad(webrtc, templ, nullptr, caps.get()));
  if (!sink) return std::unexpected(std::string("the WebRTC stack gave no video input"));
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(sink.get()), "msid")) {
    g_object_set(sink.get(), "msid", std::string(kStreamId).c_str(), nullptr);
  }
  GstWebRTCRTPTransceiver* transceiver = nullptr;
  g_object_get(sink.get(), "transceiver", &transceiver, nullptr);
  if (!transceiver) return std::unexpected(std::string("the WebRTC stack gave the video no transceiver"));
  // The answer takes the video's codec from the caps the input has seen, and
  // those arrive from the source's own streaming thread, which a loaded
  // machine may not have run by the time the answer is made: without them the
  // stack finds no codec for the video and answers it inactive. The same caps
  // as the transceiver's preference do not depend on that thread.
  g_object_set(transceiver, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, "do-nack", TRUE,
               "codec-preferences", caps.get(), nullptr);
  video_transceiver = transceiver;
  GstElement* appsrc = gst_element_factory_make("appsrc", nullptr);
  if (!appsrc) return std::unexpected(std::string("appsrc is missing"));
  g_object_set(appsrc, "caps", caps.get(), "is-live", TRUE, "format", GST_FORMAT_TIME, "do-timestamp", TRUE,
               "block", FALSE, "max-bytes", static_cast<guint64>(4 << 20), nullptr);
  gst_app_src_set_leaky_type(GST_APP_SRC(appsrc), GST_APP_LEAKY_TYPE_UPSTREAM);
  gst_bin_add(GST_BIN(pipeline), appsrc);
  gst::ObjectPtr<GstPad> src(gst_element_get_static_pad(appsrc, "src"));
  if (gst_pad_link(src.get(), sink.get()) != GST_PAD_LINK_OK) {
    return std::unexpected(std::string("the video input cannot be linked"));
  }
  gst_element_sync_state_with_parent(appsrc);
  video_source = static_cast<GstElement*>(gst_object_ref(appsrc));
  video_input = sink.release();
  linked_payload_type = pt;
  std::lock_guard lock(track->mutex);
  track->appsrc = static_cast<GstElement*>(gst_object_ref(appsrc));
  track->ssrc = ssrc;
  return {};
}

rt::Task<std::expected<void, std::string>> WebRtcPeerImpl::relink_video(std::uint8_t pt) {
  std::uint32_t ssrc;
  {
    std::lock_guard lock(track->mutex);
    ssrc = track->ssrc;
  }
  gst::CapsPtr caps = video_caps(pt, ssrc);
  g_object_set(video_transceiver, "codec-preferences", caps.get(), nullptr);
  g_object_set(video_source, "caps", caps.get(), nullptr);
  linked_payload_type = pt;
  // The stack intersects its preference with the caps its input has seen:
  // until the source's thread has passed the new caps on, the old ones would
  // leave the video without a codec. A source that has passed none yet is fine.
  // The input tells of each new caps; it is watched before the first look so
  // that no change goes unseen, and each wake-up only leads to another look.
  auto [changed_tx, changed_rx] = rt::channel<bool>(1);
  gulong watch =
      g_signal_connect_data(video_input, "notify::caps", G_CALLBACK(on_input_caps),
                            new rt::Sender<bool>(std::move(changed_tx)), free_caps_sender, GConnectFlags(0));
  std::expected<void, std::string> taken;
  auto deadline = std::chrono::steady_clock::now() + options.timings.promise_limit;
  for (;;) {
    auto seen = input_payload_type(video_input);
    if (!seen || *seen == pt) break;
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) {
      taken = std::unexpected(std::string("the video input did not take the offer's payload type"));
      break;
    }
    (void)co_await rt::timeout(left, changed_rx.recv());
  }
  g_signal_handler_disconnect(video_input, watch);
  co_return taken;
}

}  // namespace tuvra
