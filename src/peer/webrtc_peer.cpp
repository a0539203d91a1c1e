// The peer adapter over GStreamer's webrtcbin (1.22).
//
// Threads: webrtcbin calls our signal handlers on its own threads ("webrtc:pc"
// for promises, candidates, data channels and state changes; streaming
// threads for RTCP and DTLS). Those handlers only copy what they get and post
// it to the runtime: they never block and never wait for a promise. Events
// whose order matters (ICE states, candidates) go through one strand per peer.
//
// Gaps of 1.22.0 closed here: the viewer's DTLS certificate is compared with
// its offer; a UPnP public address is announced as an extra srflx candidate;
// TURN host names are resolved before they reach the stack; a vanished viewer
// is noticed by libnice keep-alives plus a watchdog on the viewer's RTCP.
#include "peer/webrtc_peer.hpp"

// Set before any GStreamer header: the WebRTC library is marked unstable.
#define GST_USE_UNSTABLE_API 1

#include <fmt/format.h>
#include <gst/app/gstappsrc.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/nice/nice.h>
#include <gst/webrtc/webrtc.h>
#include <malloc.h>
#include <nice/agent.h>
#include <pthread.h>

#include <boost/asio/strand.hpp>
#include <deque>
#include <set>
#include <system_error>
#include <thread>

#include "log/debug_log.hpp"
#include "peer/nat_traversal.hpp"
#include "rt/channel.hpp"
#include "rt/detached_call.hpp"
#include "rt/oneshot.hpp"
#include "peer/dtls_check.hpp"
#include "peer/gst_channel.hpp"
#include "peer/gst_util.hpp"
#include "peer/gst_warm_up.hpp"
#include "peer/ice_servers.hpp"
#include "peer/sdp.hpp"
#include "text/quoted.hpp"

namespace tuvra {

namespace {

constexpr std::string_view kTarget = "tuvra_sharer::webrtc_peer";

// webrtcbin's internals that we reach into. None of them is API, so they are
// named here and nowhere else.
namespace internal {
constexpr const char* kRtpBin = "rtpbin";
constexpr const char* kGetInternalSession = "get-internal-session";
constexpr const char* kOnReceivingRtcp = "on-receiving-rtcp";
constexpr const char* kSinkPadTemplate = "sink_%u";
// The SCTP encoder takes each data channel's outgoing stream on its request
// pad "sink_<stream id>"; the element behind that pad runs the channel's
// thread.
constexpr const char* kSctpEncoder = "sctpenc";
constexpr const char* kSctpSinkPadPrefix = "sink_";
}  // namespace internal

// A pipeline's stop runs on a thread of its own. Its caller stops waiting at
// its limit, but a stack that never finishes the stop holds that thread for
// good, and every later stop of the pipeline waits behind it: on the blocking
// pool, a few dozen such peers would hold the whole share for work that may
// hang, and no later peer could start. Without a thread to be had it goes to
// the pool after all.
void stop_apart(std::move_only_function<void()> stop) {
  auto job = std::make_shared<std::move_only_function<void()>>(std::move(stop));
  try {
    std::thread([job] {
      pthread_setname_np(pthread_self(), "peer-stop");
      (*job)();
    }).detach();
  } catch (const std::system_error&) {
    rt::post_may_hang([job] { (*job)(); });
  }
}

constexpr std::uint32_t kClockRate = 90000;
constexpr std::size_t kRtcpQueue = 64;

}  // namespace

std::string_view ice_state_text(IceConnectionState state) {
  switch (state) {
    case IceConnectionState::Unspecified:
      return "unspecified";
    case IceConnectionState::New:
      return "new";
    case IceConnectionState::Checking:
      return "checking";
    case IceConnectionState::Connected:
      return "connected";
    case IceConnectionState::Completed:
      return "completed";
    case IceConnectionState::Disconnected:
      return "disconnected";
    case IceConnectionState::Failed:
      return "failed";
    case IceConnectionState::Closed:
      return "closed";
  }
  return "unspecified";
}

std::string debug_text_option(const std::optional<std::string>& value) {
  return value ? "Some(" + text::quoted_literal(*value) + ")" : std::string("None");
}

json::Json ice_relay_payload(const IceCandidateInit& c) {
  json::Json candidate = json::Json::object();
  candidate["candidate"] = c.candidate;
  candidate["sdpMid"] = c.sdp_mid ? json::Json(*c.sdp_mid) : json::Json();
  candidate["sdpMLineIndex"] = c.sdp_mline_index ? json::Json(*c.sdp_mline_index) : json::Json();
  candidate["usernameFragment"] = c.username_fragment ? json::Json(*c.username_fragment) : json::Json();
  return json::Json{{"candidate", std::move(candidate)}, {"kind", "ice"}};
}

std::optional<bool> selected_pair_is_relay(const IceStatsReport& report) {
  using Kind = IceStatsReport::Kind;
  const IceStatsReport::Entry* pair = nullptr;
  for (const auto& e : report.entries) {
    if (e.kind == Kind::CandidatePair && e.succeeded && e.nominated) {
      pair = &e;
      break;
    }
  }
  if (!pair) return std::nullopt;
  auto is_relay = [&](const std::string& id, Kind kind) {
    for (const auto& e : report.entries) {
      if (e.id == id) return e.kind == kind && e.candidate_type == "relay";
    }
    return false;
  };
  return is_relay(pair->local_candidate_id, Kind::LocalCandidate) ||
         is_relay(pair->remote_candidate_id, Kind::RemoteCandidate);
}

namespace {

IceConnectionState from_gst(GstWebRTCICEConnectionState s) {
  switch (s) {
    case GST_WEBRTC_ICE_CONNECTION_STATE_NEW:
      return IceConnectionState::New;
    case GST_WEBRTC_ICE_CONNECTION_STATE_CHECKING:
      return IceConnectionState::Checking;
    case GST_WEBRTC_ICE_CONNECTION_STATE_CONNECTED:
      return IceConnectionState::Connected;
    case GST_WEBRTC_ICE_CONNECTION_STATE_COMPLETED:
      return IceConnectionState::Completed;
    case GST_WEBRTC_ICE_CONNECTION_STATE_FAILED:
      return IceConnectionState::Failed;
    case GST_WEBRTC_ICE_CONNECTION_STATE_DISCONNECTED:
      return IceConnectionState::Disconnected;
    case GST_WEBRTC_ICE_CONNECTION_STATE_CLOSED:
      return IceConnectionState::Closed;
  }
  return IceConnectionState::Unspecified;
}

bool is_up(IceConnectionState s) {
  return s == IceConnectionState::Connected || s == IceConnectionState::Completed;
}

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The bound video: the appsrc feeding webrtcbin, with the negotiated SSRC and
// payload type that every packet gets.
struct TrackBinding {
  std::mutex mutex;
  GstElement* appsrc = nullptr;  // own reference while bound
  bool verified = false;         // the viewer's certificate was checked
  std::uint8_t payload_type = 0;
  std::uint32_t ssrc = 0;
};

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

// A remote candidate that came while an offer was being answered.
struct WaitingCandidate {
  IceCandidateInit candidate;
  rt::OneshotSender<std::expected<void, std::string>> reply;
};

}  // namespace

struct WebRtcPeer::Impl : std::enable_shared_from_this<Impl> {
  using Weak = std::weak_ptr<Impl>;

  PeerOptions options;
  boost::asio::strand<rt::Executor> strand{rt::executor()};
  GstElement* pipeline = nullptr;  // owned
  GstElement* webrtc = nullptr;    // inside pipeline
  GstWebRTCICE* ice = nullptr;     // owned reference
  std::optional<IpAddress> public_address;

  std::shared_ptr<TrackBinding> track = std::make_shared<TrackBinding>();
  std::shared_ptr<VideoTrack> video_track;
  std::shared_ptr<RtpSender> rtp_sender;
  std::shared_ptr<ChannelGate> gate = std::make_shared<ChannelGate>();
  std::shared_ptr<rt::AsyncMutex<LocalCandidateCallback>> candidate_callback =
      std::make_shared<rt::AsyncMutex<LocalCandidateCallback>>();
  rt::AsyncMutex<std::optional<bool>> last_relay_class;
  std::atomic<std::int64_t> last_rtcp_ns{0};

  std::mutex mutex;  // guards everything below
  IceStateCallback ice_state_callback;
  ConnectionTypeCallback connection_type_callback;
  PeerFailureCallback failure_callback;
  DataChannelCallback data_channel_callback;
  bool ice_handler_silenced = false;
  bool closed = false;
  std::optional<rt::Sender<std::vector<std::uint8_t>>> rtcp_tx;
  std::set<GObject*> rtcp_sessions;
  std::set<GObject*> dtls_transports;
  std::vector<sdp::Fingerprint> fingerprints;
  // Kept here for the life of the peer: their handlers hold the queue senders.
  std::vector<std::shared_ptr<gst::GstDataChannel>> channels;
  std::size_t channels_accepted = 0;
  // Channels the viewer opened beyond kMaxDataChannels.
  std::size_t channels_refused = 0;
  // Refused channels not yet closed, and the one being closed.
  std::deque<std::shared_ptr<gst::GstDataChannel>> refusals;
  const gst::GstDataChannel* refusal_in_flight = nullptr;
  GstElement* sctp_encoder = nullptr;  // owned reference, once found
  // Offers taken to be answered, kMaxOffers at most.
  std::size_t offers_taken = 0;
  IceConnectionState stack_ice_state = IceConnectionState::New;
  bool watchdog_down = false;
  // The last offer the stack accepted as its remote description.
  std::optional<sdp::OfferSummary> applied;
  // Offers taken but not yet answered; remote candidates wait for them.
  int offers_pending = 0;
  std::vector<WaitingCandidate> waiting_candidates;
  std::size_t remote_candidates = 0;
  // Addresses of the relay candidates the viewer sent. A check from one of
  // them can arrive before the candidate: the stack then knows that address
  // only as peer-reflexive, and keeps calling it so.
  std::set<std::pair<std::string, std::uint16_t>> remote_relay_addresses;
  // Replies the peer still waits for; closing interrupts them.
  std::set<GstPromise*> open_promises;

  // Offers are answered one at a time; only they touch the video link.
  rt::AsyncMutex<bool> offer_turn;
  GstElement* video_source = nullptr;                    // owned reference, once linked
  GstWebRTCRTPTransceiver* video_transceiver = nullptr;  // owned reference, once linked
  GstPad* video_input = nullptr;                         // owned reference, once linked
  std::optional<std::uint8_t> linked_payload_type;

  ~Impl();
  std::expected<void, std::string> build(const std::vector<IceServer>& servers,
                                         const std::vector<std::string>& turn_uris,
                                         const std::string& stun_uri);
  rt::Task<std::expected<void, std::string>> video_for(std::uint8_t payload_type);
  std::expected<void, std::string> link_video(std::uint8_t payload_type);
  rt::Task<std::expected<void, std::string>> relink_video(std::uint8_t payload_type);
  rt::Task<std::expected<std::string, std::string>> answer_offer(std::string text, sdp::OfferSummary summary);
  rt::Task<std::expected<gst::StructurePtr, std::string>> ask_stack(std::function<void(GstPromise*)> start,
                                                                    std::string what);
  std::expected<void, std::string> hand_candidate(const IceCandidateInit& candidate, std::size_t mline);
  void settle_waiting_candidates();
  void hook_after_negotiation();
  void check_dtls(GObject* transport);
  void refuse_peer(const std::string& why);
  void refuse_channel(std::shared_ptr<gst::GstDataChannel> channel);
  void close_next_refusal(const gst::GstDataChannel* done);
  GstElement* sctp_encoder_ref();
  GstElement* channel_sender(GstWebRTCDataChannel* channel);
  void shut_pipeline();

  // Posted work, in order, on the strand.
  void post_ice_state(IceConnectionState state);
  rt::Task<void> ice_state_change_task(IceConnectionState state);
  rt::Task<void> report_relay_class();
  void post_relay_class();
  void post_candidate(std::optional<std::string> candidate);
  rt::Task<void> local_candidate_handler(std::optional<std::string> candidate);
  std::optional<IceStatsReport> selected_pair_report();
  void on_rtcp(std::vector<std::uint8_t> bytes);
  static rt::Task<void> watchdog(Weak weak, std::chrono::milliseconds tick,
                                 std::chrono::milliseconds silence);
};

namespace {

using ImplWeak = std::weak_ptr<WebRtcPeer::Impl>;
void free_impl_weak(gpointer data, GClosure*) { delete static_cast<ImplWeak*>(data); }
gulong connect_weak(gpointer instance, const char* signal, GCallback callback,
                    const std::shared_ptr<WebRtcPeer::Impl>& impl) {
  return g_signal_connect_data(instance, signal, callback, new ImplWeak(impl), free_impl_weak,
                               GConnectFlags(0));
}

void on_ice_connection_state(GstElement* webrtc, GParamSpec*, gpointer data) {
  auto self = static_cast<ImplWeak*>(data)->lock();
  if (!self) return;
  GstWebRTCICEConnectionState state = GST_WEBRTC_ICE_CONNECTION_STATE_NEW;
  g_object_get(webrtc, "ice-connection-state", &state, nullptr);
  self->post_ice_state(from_gst(state));
}

void on_gathering_state(GstElement* webrtc, GParamSpec*, gpointer data) {
  auto self = static_cast<ImplWeak*>(data)->lock();
  if (!self) return;
  GstWebRTCICEGatheringState state = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
  g_object_get(webrtc, "ice-gathering-state", &state, nullptr);
  if (state == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) self->post_candidate(std::nullopt);
}

void on_ice_candidate(GstElement*, guint, gchar* candidate, gpointer data) {
  auto self = static_cast<ImplWeak*>(data)->lock();
  if (self && candidate) self->post_candidate(std::string(candidate));
}

void on_data_channel(GstElement*, GstWebRTCDataChannel* channel, gpointer data) {
  auto self = static_cast<ImplWeak*>(data)->lock();
  if (!self || !channel) return;
  auto wrapped =
      gst::GstDataChannel::wrap(channel, self->channel_sender(channel), self->gate,
                                self->options.max_buffered_bytes, self->options.timings.send_room_limit);
  bool accepted;
  {
    std::lock_guard lock(self->mutex);
    if (self->closed) return;
    accepted = self->channels_accepted < kMaxDataChannels;
    if (accepted) ++self->channels_accepted;
    // Refused ones too: a channel gives its thread back once the stack reports it closed.
    self->channels.push_back(wrapped);
  }
  if (!accepted) {
    self->refuse_channel(std::move(wrapped));
    return;
  }
  boost::asio::post(self->strand, [self, wrapped] {
    DataChannelCallback callback;
    {
      std::lock_guard lock(self->mutex);
      callback = self->data_channel_callback;
    }
    if (!callback) return;
    // The coroutine runs inside this lambda, which keeps the callback alive.
    boost::asio::co_spawn(
        self->strand,
        [callback = std::move(callback), wrapped]() -> rt::Task<void> { co_await callback(wrapped); },
        [](std::exception_ptr e) {
          if (e) rt::log_task_failure("data-channel setup", e);
        });
  });
}

void on_receiving_rtcp(GObject*, GstBuffer* buffer, gpointer data) {
  auto self = static_cast<ImplWeak*>(data)->lock();
  if (!self || !buffer) return;
  GstMapInfo map;
  if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) return;
  std::vector<std::uint8_t> bytes(map.data, map.data + map.size);
  gst_buffer_unmap(buffer, &map);
  self->on_rtcp(std::move(bytes));
}

void on_dtls_state(GObject* transport, GParamSpec*, gpointer data) {
  if (auto self = static_cast<ImplWeak*>(data)->lock()) self->check_dtls(transport);
}

// Drops every bus message after a look at errors: nothing pops this bus, so
// a kept message would stay for the life of the pipeline.
GstBusSyncReply on_bus_message(GstBus*, GstMessage* message, gpointer) {
  if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR || GST_MESSAGE_TYPE(message) == GST_MESSAGE_WARNING) {
    GError* err = nullptr;
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
      gst_message_parse_error(message, &err, nullptr);
    } else {
      gst_message_parse_warning(message, &err, nullptr);
    }
    // The error text only; the debug part can carry addresses and secrets.
    TLOG_WARN(kTarget, "pipeline {} from {}: {}",
              GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR ? "error" : "warning",
              GST_MESSAGE_SRC_NAME(message) ? GST_MESSAGE_SRC_NAME(message) : "?",
              err && err->message ? err->message : "?");
    if (err) g_error_free(err);
  }
  gst_message_unref(message);
  return GST_BUS_DROP;
}

}  // namespace

WebRtcPeer::Impl::~Impl() {
  std::vector<GObject*> sessions(rtcp_sessions.begin(), rtcp_sessions.end());
  std::vector<GObject*> transports(dtls_transports.begin(), dtls_transports.end());
  GstElement* p = std::exchange(pipeline, nullptr);
  GstWebRTCICE* i = std::exchange(ice, nullptr);
  GstElement* appsrc = std::exchange(track->appsrc, nullptr);
  std::vector<GstObject*> video{GST_OBJECT_CAST(std::exchange(video_source, nullptr)),
                                GST_OBJECT_CAST(std::exchange(video_transceiver, nullptr)),
                                GST_OBJECT_CAST(std::exchange(video_input, nullptr)),
                                GST_OBJECT_CAST(std::exchange(sctp_encoder, nullptr))};
  // This can run on a stack thread (a handler held the last reference), where
  // stopping the pipeline would wait for itself: hand the teardown over.
  stop_apart([p, i, appsrc, sessions, transports, video] {
    if (p) gst_element_set_state(p, GST_STATE_NULL);
    for (auto* o : sessions) g_object_unref(o);
    for (auto* o : transports) g_object_unref(o);
    for (auto* o : video) {
      if (o) gst_object_unref(o);
    }
    if (appsrc) gst_object_unref(appsrc);
    if (i) gst_object_unref(i);
    if (p) gst_object_unref(p);
    // Freed pipeline memory sits in per-thread arenas otherwise; give it back.
    malloc_trim(0);
  });
}

std::expected<void, std::string> WebRtcPeer::Impl::build(const std::vector<IceServer>&,
                                                         const std::vector<std::string>& turn_uris,
                                                         const std::string& stun_uri) {
  pipeline = gst_pipeline_new(nullptr);
  webrtc = gst_element_factory_make("webrtcbin", nullptr);
  if (!pipeline || !webrtc) {
    if (webrtc) gst_object_unref(webrtc);
    return std::unexpected(std::string("the WebRTC stack is missing (webrtcbin)"));
  }
  gst_bin_add(GST_BIN(pipeline), webrtc);
  gst::ObjectPtr<GstBus> bus(gst_element_get_bus(pipeline));
  gst_bus_set_sync_handler(bus.get(), on_bus_message, nullptr, nullptr);

  // One transport for everything the viewer bundles.
  g_object_set(webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
  if (!stun_uri.empty()) g_object_set(webrtc, "stun-server", stun_uri.c_str(), nullptr);
  for (const auto& uri : turn_uris) {
    gboolean ok = FALSE;
    g_signal_emit_by_name(webrtc, "add-turn-server", uri.c_str(), &ok);
    if (!ok) return std::unexpected(std::string("the WebRTC stack refused a TURN server"));
  }

  g_object_get(webrtc, "ice-agent", &ice, nullptr);
  if (!ice) return std::unexpected(std::string("the WebRTC stack has no ICE agent"));
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "ice-tcp"))
    g_object_set(ice, "ice-tcp", FALSE, nullptr);
  NiceAgent* agent = nullptr;
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "agent"))
    g_object_get(ice, "agent", &agent, nullptr);
  if (agent) {
    // Our own discovery step replaces libnice's UPnP; keep-alive checks make a
    // vanished viewer visible at all.
    g_object_set(agent, "upnp", FALSE, "keepalive-conncheck", TRUE, "ice-tcp", FALSE, nullptr);
    for (const auto& text : options.local_addresses) {
      NiceAddress address;
      nice_address_init(&address);
      if (!nice_address_set_from_string(&address, text.c_str())) {
        g_object_unref(agent);
        return std::unexpected(fmt::format("invalid local address {}", redact(text)));
      }
      nice_agent_add_local_address(agent, &address);
    }
    g_object_unref(agent);
  } else if (!options.local_addresses.empty()) {
    return std::unexpected(std::string("the ICE agent takes no local addresses"));
  }

  auto self = shared_from_this();
  connect_weak(webrtc, "notify::ice-connection-state", G_CALLBACK(on_ice_connection_state), self);
  connect_weak(webrtc, "notify::ice-gathering-state", G_CALLBACK(on_gathering_state), self);
  connect_weak(webrtc, "on-ice-candidate", G_CALLBACK(on_ice_candidate), self);
  connect_weak(webrtc, "on-data-channel", G_CALLBACK(on_data_channel), self);

  auto [tx, rx] = rt::channel<std::vector<std::uint8_t>>(kRtcpQueue);
  rtcp_tx.emplace(std::move(tx));
  rtp_sender = std::make_shared<GstRtpSender>(std::move(rx));
  video_track = std::make_shared<GstVideoTrack>(track);
  return {};
}

namespace {

gst::CapsPtr video_caps(std::uint8_t payload_type, std::uint32_t ssrc) {
  return gst::CapsPtr(gst_caps_new_simple(
      "application/x-rtp", "media", G_TYPE_STRING, "video", "encoding-name", G_TYPE_STRING, "VP8", "payload",
      G_TYPE_INT, static_cast<int>(payload_type), "clock-rate", G_TYPE_INT, static_cast<int>(kClockRate),
      "ssrc", G_TYPE_UINT, ssrc, "rtcp-fb-nack", G_TYPE_BOOLEAN, TRUE, "rtcp-fb-nack-pli", G_TYPE_BOOLEAN,
      TRUE, "rtcp-fb-ccm-fir", G_TYPE_BOOLEAN, TRUE, "rtcp-fb-goog-remb", G_TYPE_BOOLEAN, TRUE, nullptr));
}

// The payload type of the caps the stack holds on its video input, if any.
std::optional<int> input_payload_type(GstPad* input) {
  gst::CapsPtr current(gst_pad_get_current_caps(input));
  if (!current || gst_caps_is_empty(current.get())) return std::nullopt;
  int pt = -1;
  if (!gst_structure_get_int(gst_caps_get_structure(current.get(), 0), "payload", &pt)) return std::nullopt;
  return pt;
}

}  // namespace

rt::Task<std::expected<void, std::string>> WebRtcPeer::Impl::video_for(std::uint8_t payload_type) {
  if (!linked_payload_type) co_return link_video(payload_type);
  if (*linked_payload_type == payload_type) co_return std::expected<void, std::string>{};
  co_return co_await relink_video(payload_type);
}

std::expected<void, std::string> WebRtcPeer::Impl::link_video(std::uint8_t pt) {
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

rt::Task<std::expected<void, std::string>> WebRtcPeer::Impl::relink_video(std::uint8_t pt) {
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
  auto deadline = std::chrono::steady_clock::now() + options.timings.promise_limit;
  for (;;) {
    auto seen = input_payload_type(video_input);
    if (!seen || *seen == pt) co_return std::expected<void, std::string>{};
    if (std::chrono::steady_clock::now() >= deadline)
      co_return std::unexpected(std::string("the video input did not take the offer's payload type"));
    co_await rt::sleep(std::chrono::milliseconds(5));
  }
}

void WebRtcPeer::Impl::hook_after_negotiation() {
  auto self = shared_from_this();
  gst::ObjectPtr<GstElement> rtpbin(gst_bin_get_by_name(GST_BIN(webrtc), internal::kRtpBin));
  std::size_t media;
  {
    std::lock_guard lock(mutex);
    media = applied ? applied->media_count : 1;
  }
  if (rtpbin) {
    for (guint id = 0; id < media; ++id) {
      GObject* session = nullptr;
      g_signal_emit_by_name(rtpbin.get(), internal::kGetInternalSession, id, &session);
      if (!session) continue;
      bool fresh;
      {
        std::lock_guard lock(mutex);
        fresh = rtcp_sessions.insert(session).second;
      }
      if (fresh) {
        connect_weak(session, internal::kOnReceivingRtcp, G_CALLBACK(on_receiving_rtcp), self);
      } else {
        g_object_unref(session);
      }
    }
  }

  // Every DTLS transport in use: the video's and the data channels'.
  std::vector<GObject*> found;
  GArray* transceivers = nullptr;
  g_signal_emit_by_name(webrtc, "get-transceivers", &transceivers);
  if (transceivers) {
    for (guint i = 0; i < transceivers->len; ++i) {
      auto* t = g_array_index(transceivers, GstWebRTCRTPTransceiver*, i);
      GstWebRTCRTPSender* sender = nullptr;
      g_object_get(t, "sender", &sender, nullptr);
      if (!sender) continue;
      GObject* dtls = nullptr;
      g_object_get(sender, "transport", &dtls, nullptr);
      if (dtls) found.push_back(dtls);
      gst_object_unref(sender);
    }
    g_array_unref(transceivers);
  }
  GObject* sctp = nullptr;
  g_object_get(webrtc, "sctp-transport", &sctp, nullptr);
  if (sctp) {
    GObject* dtls = nullptr;
    g_object_get(sctp, "transport", &dtls, nullptr);
    if (dtls) found.push_back(dtls);
    g_object_unref(sctp);
  }
  for (GObject* dtls : found) {
    bool fresh;
    {
      std::lock_guard lock(mutex);
      fresh = dtls_transports.insert(dtls).second;
    }
    if (fresh) {
      connect_weak(dtls, "notify::state", G_CALLBACK(on_dtls_state), self);
      check_dtls(dtls);
    } else {
      g_object_unref(dtls);
    }
  }
}

void WebRtcPeer::Impl::check_dtls(GObject* transport) {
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
  auto self = shared_from_this();
  boost::asio::post(strand, [self, certificate = std::move(certificate), expected = std::move(expected)] {
    if (self->gate->state() == ChannelGate::State::Refused ||
        self->gate->state() == ChannelGate::State::Ended)
      return;
    auto checked = check_certificate(certificate, expected);
    if (!checked) {
      self->refuse_peer(checked.error());
      return;
    }
    if (self->gate->state() == ChannelGate::State::Open) return;
    debug_log("[webrtc_peer] viewer DTLS certificate matches its offer");
    self->gate->set(ChannelGate::State::Open);
    std::vector<std::shared_ptr<gst::GstDataChannel>> open;
    {
      std::lock_guard lock(self->mutex);
      open = self->channels;
    }
    {
      std::lock_guard lock(self->track->mutex);
      self->track->verified = true;
    }
    for (auto& c : open) c->gate_changed();
  });
}

GstElement* WebRtcPeer::Impl::sctp_encoder_ref() {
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

GstElement* WebRtcPeer::Impl::channel_sender(GstWebRTCDataChannel* channel) {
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

void WebRtcPeer::Impl::refuse_channel(std::shared_ptr<gst::GstDataChannel> channel) {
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
void WebRtcPeer::Impl::close_next_refusal(const gst::GstDataChannel* done) {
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
  next->set_closed_hook([weak, raw] {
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

void WebRtcPeer::Impl::refuse_peer(const std::string& why) {
  TLOG_WARN(kTarget, "refusing the viewer: {}", why);
  debug_log(fmt::format("[webrtc_peer] DTLS fingerprint check failed: {}", why));
  gate->set(ChannelGate::State::Refused);
  std::vector<std::shared_ptr<gst::GstDataChannel>> open;
  PeerFailureCallback report;
  {
    std::lock_guard lock(mutex);
    open = channels;
    report = failure_callback;
    ice_handler_silenced = true;
  }
  {
    std::lock_guard lock(track->mutex);
    track->verified = false;
  }
  for (auto& c : open) c->gate_changed();
  shut_pipeline();
  if (report) report(std::string(kDtlsMismatchReason));
}

void WebRtcPeer::Impl::shut_pipeline() {
  GstElement* p = pipeline ? static_cast<GstElement*>(gst_object_ref(pipeline)) : nullptr;
  if (!p) return;
  stop_apart([p] {
    gst_element_set_state(p, GST_STATE_NULL);
    gst_object_unref(p);
  });
}

void WebRtcPeer::Impl::post_ice_state(IceConnectionState state) {
  {
    std::lock_guard lock(mutex);
    stack_ice_state = state;
    watchdog_down = false;
    if (is_up(state)) last_rtcp_ns.store(now_ns());
  }
  auto self = shared_from_this();
  boost::asio::co_spawn(strand, ice_state_change_task(state), [self](std::exception_ptr e) {
    if (e) rt::log_task_failure("ice-state", e);
  });
}

// A relay candidate that came after the connection may show that the
// selected pair runs through a relay after all.
void WebRtcPeer::Impl::post_relay_class() {
  {
    std::lock_guard lock(mutex);
    if (!is_up(stack_ice_state) || ice_handler_silenced) return;
  }
  auto self = shared_from_this();
  boost::asio::co_spawn(strand, report_relay_class(), [self](std::exception_ptr e) {
    if (e) rt::log_task_failure("relay-class", e);
  });
}

rt::Task<void> WebRtcPeer::Impl::ice_state_change_task(IceConnectionState state) {
  IceStateCallback on_state;
  {
    std::lock_guard lock(mutex);
    if (ice_handler_silenced) co_return;
    on_state = ice_state_callback;
  }
  if (on_state) on_state(state);
  if (!is_up(state)) co_return;
  co_await report_relay_class();
}

rt::Task<void> WebRtcPeer::Impl::report_relay_class() {
  auto report = selected_pair_report();
  if (!report) co_return;
  auto relayed = selected_pair_is_relay(*report);
  if (!relayed) co_return;
  auto last = co_await last_relay_class.lock();
  if (*last != relayed) {
    *last = relayed;
    ConnectionTypeCallback on_type;
    {
      std::lock_guard lock(mutex);
      on_type = connection_type_callback;
    }
    if (on_type) on_type(*relayed);
  }
}

std::optional<IceStatsReport> WebRtcPeer::Impl::selected_pair_report() {
  // The pair comes from the ICE transport itself: the statistics of 1.22.0
  // swap local and remote candidates.
  GObject* dtls = nullptr;
  {
    std::lock_guard lock(mutex);
    if (dtls_transports.empty()) return std::nullopt;
    dtls = static_cast<GObject*>(g_object_ref(*dtls_transports.begin()));
  }
  GstWebRTCICETransport* transport = nullptr;
  g_object_get(dtls, "transport", &transport, nullptr);
  g_object_unref(dtls);
  if (!transport) return std::nullopt;
  std::optional<IceStatsReport> report;
  if (GST_IS_WEBRTC_NICE_TRANSPORT(transport)) {
    auto* stream = GST_WEBRTC_ICE_STREAM(GST_WEBRTC_NICE_TRANSPORT(transport)->stream);
    GstWebRTCICECandidateStats* local = nullptr;
    GstWebRTCICECandidateStats* remote = nullptr;
    if (stream && gst_webrtc_ice_get_selected_pair(ice, stream, &local, &remote) && local && remote) {
      using Kind = IceStatsReport::Kind;
      std::string remote_type = remote->type ? remote->type : "";
      if (remote_type == "prflx" && remote->ipaddr) {
        std::lock_guard lock(mutex);
        if (remote_relay_addresses.contains({remote->ipaddr, static_cast<std::uint16_t>(remote->port)}))
          remote_type = "relay";
      }
      report = IceStatsReport{{
          {"pair", Kind::CandidatePair, true, true, "local", "remote", ""},
          {"local", Kind::LocalCandidate, false, false, "", "", local->type ? local->type : ""},
          {"remote", Kind::RemoteCandidate, false, false, "", "", remote_type},
      }};
    }
    if (local) gst_webrtc_ice_candidate_stats_free(local);
    if (remote) gst_webrtc_ice_candidate_stats_free(remote);
  }
  gst_object_unref(transport);
  return report;
}

void WebRtcPeer::Impl::post_candidate(std::optional<std::string> candidate) {
  auto self = shared_from_this();
  boost::asio::co_spawn(strand, local_candidate_handler(std::move(candidate)), [self](std::exception_ptr e) {
    if (e) rt::log_task_failure("local-candidate", e);
  });
}

rt::Task<void> WebRtcPeer::Impl::local_candidate_handler(std::optional<std::string> text) {
  auto holder = candidate_callback;
  auto callback = co_await holder->lock();
  if (!text) {
    debug_log("[local-ice] end-of-candidates");
    co_return;
  }
  auto parsed = sdp::parse_candidate(*text);
  if (!parsed) co_return;  // the stack's own line, not convertible: dropped without a trace
  std::vector<sdp::Candidate> announce{*parsed};
  if (public_address) {
    if (auto srflx = sdp::public_srflx_for(*parsed, *public_address)) announce.push_back(*srflx);
  }
  for (const auto& c : announce) {
    {
      // The signalling outlives its peer: a closed peer's late candidate
      // would reach the next viewer.
      std::lock_guard lock(mutex);
      if (closed) co_return;
    }
    IceCandidateInit init{"candidate:" + sdp::format_candidate(c), std::string(), 0, std::nullopt};
    debug_log(fmt::format("[local-ice] candidate='{}' mid={} mline=Some({})", redact(init.candidate),
                          debug_text_option(init.sdp_mid), *init.sdp_mline_index));
    if (*callback) (*callback)(ice_relay_payload(init));
  }
}

void WebRtcPeer::Impl::on_rtcp(std::vector<std::uint8_t> bytes) {
  last_rtcp_ns.store(now_ns());
  bool recovered = false;
  IceConnectionState state;
  {
    std::lock_guard lock(mutex);
    if (rtcp_tx) (void)rtcp_tx->try_send(std::move(bytes));
    if (watchdog_down) {
      watchdog_down = false;
      recovered = true;
      state = stack_ice_state;
    }
  }
  if (recovered) {
    debug_log("[webrtc_peer] viewer RTCP is back");
    auto self = shared_from_this();
    boost::asio::co_spawn(strand, ice_state_change_task(state), [self](std::exception_ptr e) {
      if (e) rt::log_task_failure("ice-state", e);
    });
  }
}

rt::Task<void> WebRtcPeer::Impl::watchdog(Weak weak, std::chrono::milliseconds tick,
                                          std::chrono::milliseconds silence) {
  for (;;) {
    co_await rt::sleep(tick);
    auto self = weak.lock();
    if (!self) co_return;
    bool report = false;
    {
      std::lock_guard lock(self->mutex);
      if (self->closed) co_return;
      auto quiet = std::chrono::nanoseconds(now_ns() - self->last_rtcp_ns.load());
      if (is_up(self->stack_ice_state) && !self->watchdog_down && quiet > silence) {
        self->watchdog_down = true;
        report = true;
      }
    }
    if (report) {
      debug_log(fmt::format("[webrtc_peer] no RTCP from the viewer for {} ms — reporting disconnected",
                            silence.count()));
      boost::asio::co_spawn(self->strand, self->ice_state_change_task(IceConnectionState::Disconnected),
                            [self](std::exception_ptr e) {
                              if (e) rt::log_task_failure("ice-state", e);
                            });
    }
  }
}

// ---- WebRtcPeer ----

WebRtcPeer::WebRtcPeer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

WebRtcPeer::~WebRtcPeer() {
  if (!impl_) return;
  // Releasing the channels and their handlers drops the queue senders, which
  // ends the input and files tasks; the RTCP queue ends the RTCP reader.
  std::vector<std::shared_ptr<gst::GstDataChannel>> channels;
  DataChannelCallback callback;
  std::optional<rt::Sender<std::vector<std::uint8_t>>> rtcp;
  {
    std::lock_guard lock(impl_->mutex);
    impl_->closed = true;
    rtcp = std::move(impl_->rtcp_tx);
    impl_->rtcp_tx.reset();
    callback = std::move(impl_->data_channel_callback);
    impl_->data_channel_callback = nullptr;
    channels.swap(impl_->channels);
  }
  impl_->gate->set(ChannelGate::State::Ended);
  for (auto& c : channels) c->gate_changed();
}

rt::Task<std::expected<std::shared_ptr<WebRtcPeer>, std::string>> WebRtcPeer::create(
    std::vector<IceServer> servers, PeerOptions options) {
  // Done at start-up as a rule; a peer built before that finished waits for it.
  auto ready = co_await stack_ready();
  if (!ready) co_return std::unexpected(ready.error());

  // TURN URIs as the stack takes them, host names resolved here.
  auto resolving = stack_ice_servers(servers, options.timings.dns_limit);
  auto resolved = co_await std::move(resolving);
  if (!resolved) co_return std::unexpected(resolved.error());
  std::vector<std::string> turn_uris = std::move(resolved->turn_uris);
  std::string stun_uri = std::move(resolved->stun_uri);

  auto impl = std::make_shared<Impl>();
  impl->options = std::move(options);
  // Two awaits in one conditional expression: g++ 12 runs the wrong one.
  if (impl->options.public_address) {
    impl->public_address = co_await impl->options.public_address();
  } else {
    impl->public_address = co_await public_ip_for_new_peer();
  }
  if (auto built = impl->build(servers, turn_uris, stun_uri); !built)
    co_return std::unexpected(built.error());

  // The change to playing can hang in the stack. The caller is answered at
  // the limit; the pipeline goes with the peer, whose stop runs apart (see
  // ~Impl) and waits there for the hung change, never on the runtime.
  auto pipeline = std::shared_ptr<GstElement>(static_cast<GstElement*>(gst_object_ref(impl->pipeline)),
                                              gst::ObjectUnref<GstElement>());
  std::function<GstStateChangeReturn()> start = [pipeline, hook = impl->options.before_playing] {
    if (hook) hook();
    return gst_element_set_state(pipeline.get(), GST_STATE_PLAYING);
  };
  auto change = co_await call_blocking_within<GstStateChangeReturn>(std::move(start),
                                                                    impl->options.timings.start_limit);
  if (!change) {
    co_return std::unexpected(fmt::format("the WebRTC pipeline did not start within {} ms",
                                          impl->options.timings.start_limit.count()));
  }
  if (*change == GST_STATE_CHANGE_FAILURE)
    co_return std::unexpected(std::string("the WebRTC pipeline did not start"));

  rt::spawn(Impl::watchdog(impl, impl->options.timings.watchdog_tick, impl->options.timings.rtcp_silence),
            "rtcp-watchdog");
  co_return std::shared_ptr<WebRtcPeer>(new WebRtcPeer(std::move(impl)));
}

namespace {

constexpr std::string_view kPeerClosed = "the peer connection is closed";
constexpr std::string_view kNoRemoteDescription = "remote description is not set";

std::expected<void, std::string> failed(std::string_view why) { return std::unexpected(std::string(why)); }

}  // namespace

rt::Task<std::expected<gst::StructurePtr, std::string>> WebRtcPeer::Impl::ask_stack(
    std::function<void(GstPromise*)> start, std::string what) {
  auto self = shared_from_this();
  auto asked = std::make_shared<GstPromise*>(nullptr);
  std::function<void(GstPromise*)> tracked = [self, asked, start = std::move(start)](GstPromise* promise) {
    {
      std::lock_guard lock(self->mutex);
      if (!self->closed) {
        *asked = gst_promise_ref(promise);
        self->open_promises.insert(promise);
      }
    }
    // A closed stack would never answer.
    if (*asked) {
      start(promise);
    } else {
      gst_promise_interrupt(promise);
    }
  };
  auto answer =
      co_await gst::await_promise(std::move(tracked), options.timings.promise_limit, std::move(what));
  bool ours = false;
  {
    std::lock_guard lock(mutex);
    ours = *asked && open_promises.erase(*asked) > 0;
  }
  if (ours) gst_promise_unref(*asked);
  co_return answer;
}

rt::Task<std::expected<std::string, std::string>> WebRtcPeer::Impl::answer_offer(std::string offer_text,
                                                                                 sdp::OfferSummary summary) {
  GstSDPMessage* message = nullptr;
  if (gst_sdp_message_new_from_text(offer_text.c_str(), &message) != GST_SDP_OK || !message) {
    co_return std::unexpected(std::string("offer is not SDP"));
  }
  GstWebRTCSessionDescription* offer = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, message);
  {
    std::lock_guard lock(mutex);
    if (closed) {
      gst_webrtc_session_description_free(offer);
      co_return std::unexpected(std::string(kPeerClosed));
    }
  }
  // The video must be linked before the stack reads the offer, so that the
  // offer's video finds our sending transceiver.
  auto linked = co_await video_for(*summary.vp8_payload_type);
  if (!linked) {
    gst_webrtc_session_description_free(offer);
    co_return std::unexpected(linked.error());
  }

  std::function<void(GstPromise*)> set_remote = [this, offer](GstPromise* p) {
    g_signal_emit_by_name(webrtc, "set-remote-description", offer, p);
  };
  auto remote = co_await ask_stack(std::move(set_remote), "setting the remote description");
  gst_webrtc_session_description_free(offer);
  if (!remote) co_return std::unexpected(remote.error());
  {
    // Applied: from now on the certificate check and the candidates go by it.
    std::lock_guard lock(mutex);
    fingerprints = summary.fingerprints;
    applied = summary;
  }
  {
    std::lock_guard lock(track->mutex);
    track->payload_type = *summary.vp8_payload_type;
  }

  std::function<void(GstPromise*)> create_answer = [this](GstPromise* p) {
    g_signal_emit_by_name(webrtc, "create-answer", nullptr, p);
  };
  auto created = co_await ask_stack(std::move(create_answer), "creating the answer");
  if (!created) co_return std::unexpected(created.error());
  GstWebRTCSessionDescription* answer = nullptr;
  if (*created)
    gst_structure_get(created->get(), "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &answer, nullptr);
  if (!answer) co_return std::unexpected(std::string("the WebRTC stack created no answer"));
  gchar* raw = gst_sdp_message_as_text(answer->sdp);
  std::string answer_text = sdp::edit_answer(raw ? raw : "", summary);
  g_free(raw);
  gst_webrtc_session_description_free(answer);
  // An answer that does not send the video would give a session whose
  // channels work while the screen never shows: refuse it here, visibly.
  if (auto defect = sdp::video_answer_defect(answer_text, summary)) co_return std::unexpected(*defect);

  GstSDPMessage* edited = nullptr;
  if (gst_sdp_message_new_from_text(answer_text.c_str(), &edited) != GST_SDP_OK || !edited) {
    co_return std::unexpected(std::string("the edited answer is not SDP"));
  }
  GstWebRTCSessionDescription* local = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, edited);
  std::function<void(GstPromise*)> set_local = [this, local](GstPromise* p) {
    g_signal_emit_by_name(webrtc, "set-local-description", local, p);
  };
  auto applied_answer = co_await ask_stack(std::move(set_local), "setting the local description");
  gst_webrtc_session_description_free(local);
  if (!applied_answer) co_return std::unexpected(applied_answer.error());

  hook_after_negotiation();
  co_return answer_text;
}

namespace {

rt::Task<std::expected<std::string, std::string>> answer_in_turn(std::shared_ptr<WebRtcPeer::Impl> impl,
                                                                 std::string text,
                                                                 sdp::OfferSummary summary) {
  std::expected<std::string, std::string> result;
  {
    auto turn = co_await impl->offer_turn.lock();
    result = co_await impl->answer_offer(std::move(text), std::move(summary));
  }
  {
    std::lock_guard lock(impl->mutex);
    --impl->offers_pending;
  }
  impl->settle_waiting_candidates();
  co_return result;
}

rt::Task<std::expected<std::string, std::string>> ready_offer_result(
    std::expected<std::string, std::string> r) {
  co_return r;
}

}  // namespace

// Not a coroutine: the offer takes its place among the remote candidates when
// it is called, so candidates that come after it wait for its answer.
rt::Task<std::expected<std::string, std::string>> WebRtcPeer::set_remote_offer(std::string offer_text) {
  auto summary = sdp::inspect_offer(offer_text);
  if (!summary) return ready_offer_result(std::unexpected(summary.error()));
  if (!summary->vp8_payload_type)
    return ready_offer_result(std::unexpected(std::string("the offer has no VP8 video")));
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->closed) return ready_offer_result(std::unexpected(std::string(kPeerClosed)));
    if (impl_->offers_taken >= kMaxOffers) {
      return ready_offer_result(
          std::unexpected(fmt::format("too many offers from the viewer: a session answers {}", kMaxOffers)));
    }
    ++impl_->offers_taken;
    ++impl_->offers_pending;
  }
  return answer_in_turn(impl_, std::move(offer_text), std::move(*summary));
}

std::expected<void, std::string> WebRtcPeer::Impl::hand_candidate(const IceCandidateInit& candidate,
                                                                  std::size_t mline) {
  std::string_view text = candidate.candidate;
  if (text.starts_with("candidate:")) text.remove_prefix(10);
  if (text.find_first_not_of(' ') == std::string_view::npos) return {};  // nothing to add
  std::string line = "candidate:" + std::string(text);
  g_signal_emit_by_name(webrtc, "add-ice-candidate", static_cast<guint>(mline), line.c_str());
  return {};
}

namespace {

// The m-line to give a remote candidate: with everything bundled the stack
// keeps one ICE stream, on the bundle's m-line, and drops candidates given for
// any other line.
std::size_t candidate_mline(const sdp::OfferSummary& applied, const IceCandidateInit& candidate) {
  return applied.bundle_mline.value_or(candidate.sdp_mline_index.value_or(0));
}

}  // namespace

void WebRtcPeer::Impl::settle_waiting_candidates() {
  std::vector<WaitingCandidate> settle;
  std::optional<sdp::OfferSummary> offer;
  bool is_closed;
  {
    std::lock_guard lock(mutex);
    if (offers_pending > 0) return;
    settle.swap(waiting_candidates);
    offer = applied;
    is_closed = closed;
  }
  for (auto& w : settle) {
    std::expected<void, std::string> result;
    if (is_closed) {
      result = failed(kPeerClosed);
    } else if (!offer) {
      result = failed(kNoRemoteDescription);
    } else {
      result = hand_candidate(w.candidate, candidate_mline(*offer, w.candidate));
    }
    (void)std::move(w.reply).send(std::move(result));
  }
}

namespace {

rt::Task<std::expected<void, std::string>> ready_candidate_result(std::expected<void, std::string> r) {
  co_return r;
}

rt::Task<std::expected<void, std::string>> candidate_after_offer(
    rt::OneshotReceiver<std::expected<void, std::string>> reply, std::chrono::milliseconds limit) {
  auto settled = co_await rt::timeout(limit, reply.recv());
  if (!settled) co_return failed("the ICE candidate was not applied in time");
  if (!*settled) co_return failed(kPeerClosed);
  co_return std::move(**settled);
}

}  // namespace

// Not a coroutine: the candidate's place after the offers is taken when it is
// called. It is handed to the stack at once, or after the offer in progress.
rt::Task<std::expected<void, std::string>> WebRtcPeer::add_ice_candidate(IceCandidateInit candidate) {
  std::string_view text = candidate.candidate;
  if (text.starts_with("candidate:")) text.remove_prefix(10);
  bool blank = text.find_first_not_of(' ') == std::string_view::npos;
  bool relay = false;
  std::optional<sdp::OfferSummary> offer;
  std::optional<rt::OneshotReceiver<std::expected<void, std::string>>> waiting;
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->closed) return ready_candidate_result(failed(kPeerClosed));
    if (!impl_->applied && impl_->offers_pending == 0)
      return ready_candidate_result(failed(kNoRemoteDescription));
    if (!blank) {
      auto parsed = sdp::parse_candidate(text);
      if (!parsed) return ready_candidate_result(std::unexpected(parsed.error()));
      if (impl_->remote_candidates >= kMaxRemoteCandidates)
        return ready_candidate_result(failed("too many ICE candidates from the viewer"));
      ++impl_->remote_candidates;
      relay = parsed->type == "relay";
      if (relay) impl_->remote_relay_addresses.emplace(parsed->address, parsed->port);
    }
    if (impl_->offers_pending > 0) {
      auto [tx, rx] = rt::oneshot<std::expected<void, std::string>>();
      impl_->waiting_candidates.push_back(WaitingCandidate{std::move(candidate), std::move(tx)});
      waiting.emplace(std::move(rx));
    } else {
      offer = impl_->applied;
    }
  }
  // Judged by the address just recorded, so the stack need not have taken the candidate yet.
  if (relay) impl_->post_relay_class();
  if (waiting) return candidate_after_offer(std::move(*waiting), impl_->options.timings.candidate_limit);
  return ready_candidate_result(impl_->hand_candidate(candidate, candidate_mline(*offer, candidate)));
}

rt::Task<std::expected<void, std::string>> WebRtcPeer::close() {
  auto impl = impl_;
  GstElement* pipeline;
  std::set<GstPromise*> unanswered;
  std::vector<std::shared_ptr<gst::GstDataChannel>> channels;
  {
    std::lock_guard lock(impl->mutex);
    impl->ice_handler_silenced = true;
    if (impl->closed) co_return std::expected<void, std::string>{};
    impl->closed = true;
    pipeline = static_cast<GstElement*>(gst_object_ref(impl->pipeline));
    unanswered.swap(impl->open_promises);
    channels = impl->channels;
  }
  // Not one more message of this peer reaches its session, nor a close.
  impl->gate->set(ChannelGate::State::Ended);
  for (auto& c : channels) c->gate_changed();
  // Whatever still waits on the stack gets its answer now, not at its limit.
  for (GstPromise* p : unanswered) {
    gst_promise_interrupt(p);
    gst_promise_unref(p);
  }
  impl->settle_waiting_candidates();
  {
    std::lock_guard lock(impl->track->mutex);
    if (impl->track->appsrc) gst_object_unref(std::exchange(impl->track->appsrc, nullptr));
  }
  // The stack stops its own thread only after the work it has queued; the
  // caller does not wait past the limit, the stop goes on by itself.
  auto [stopped_tx, stopped_rx] = rt::oneshot<GstStateChangeReturn>();
  stop_apart([pipeline, tx = std::move(stopped_tx)]() mutable {
    auto r = gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    (void)std::move(tx).send(r);
  });
  auto stopped = co_await rt::timeout(impl->options.timings.close_limit, stopped_rx.recv());
  std::optional<GstStateChangeReturn> change;
  if (stopped && *stopped) change = **stopped;
  {
    std::lock_guard lock(impl->mutex);
    impl->rtcp_tx.reset();
  }
  if (!change) co_return std::unexpected(std::string("closing the peer connection timed out"));
  if (*change == GST_STATE_CHANGE_FAILURE)
    co_return std::unexpected(std::string("closing the peer connection failed"));
  co_return std::expected<void, std::string>{};
}

std::shared_ptr<VideoTrack> WebRtcPeer::video_track() const { return impl_->video_track; }
std::shared_ptr<RtpSender> WebRtcPeer::rtp_sender() const { return impl_->rtp_sender; }

void WebRtcPeer::set_ice_state_callback(IceStateCallback callback) {
  std::lock_guard lock(impl_->mutex);
  impl_->ice_state_callback = std::move(callback);
}
void WebRtcPeer::set_connection_type_callback(ConnectionTypeCallback callback) {
  std::lock_guard lock(impl_->mutex);
  impl_->connection_type_callback = std::move(callback);
}
void WebRtcPeer::set_failure_callback(PeerFailureCallback callback) {
  std::lock_guard lock(impl_->mutex);
  impl_->failure_callback = std::move(callback);
}
void WebRtcPeer::set_data_channel_callback(DataChannelCallback callback) {
  std::lock_guard lock(impl_->mutex);
  impl_->data_channel_callback = std::move(callback);
}
void WebRtcPeer::set_local_candidate_handler(LocalCandidateCallback callback) {
  // Registered before anything can gather, so the lock is free here.
  auto guard = impl_->candidate_callback->try_lock();
  if (guard) {
    **guard = std::move(callback);
    return;
  }
  rt::spawn(
      [holder = impl_->candidate_callback, callback = std::move(callback)]() mutable -> rt::Task<void> {
        auto g = co_await holder->lock();
        *g = std::move(callback);
      },
      "set-candidate-handler");
}

}  // namespace tuvra
