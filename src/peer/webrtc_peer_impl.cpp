// The peer's core (WebRtcPeerImpl): building its pipeline and stopping it
// apart, the bus handler and the stack's signal trampolines, which hand what
// they get to the peer's jobs.
#include "peer/webrtc_peer_impl.hpp"

#include <fmt/format.h>
#include <malloc.h>
#include <nice/agent.h>
#include <pthread.h>

#include <system_error>
#include <thread>

#include "log/logger.hpp"
#include "rt/blocking_pool.hpp"

namespace tuvra {

namespace peer_detail {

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

bool is_up(IceConnectionState s) {
  return s == IceConnectionState::Connected || s == IceConnectionState::Completed;
}

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace peer_detail

using namespace peer_detail;

namespace {

constexpr std::size_t kRtcpQueue = 64;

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

using ImplWeak = std::weak_ptr<WebRtcPeerImpl>;
void free_impl_weak(gpointer data, GClosure*) { delete static_cast<ImplWeak*>(data); }

}  // namespace

gulong peer_detail::connect_weak(gpointer instance, const char* signal, GCallback callback,
                                 const std::shared_ptr<WebRtcPeerImpl>& impl) {
  return g_signal_connect_data(instance, signal, callback, new ImplWeak(impl), free_impl_weak,
                               GConnectFlags(0));
}

namespace {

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
  if (self && channel) self->accept_channel(channel);
}

}  // namespace

namespace peer_detail {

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

}  // namespace peer_detail

namespace {

// The end of the data channels' association, as the stack reports it. A
// viewer that closes its connection (every technician's bye) aborts the SCTP
// association; the stack's SCTP layer calls the lost association an error
// state, and its encoder posts that, and then each message that was on its
// way when the viewer left, as a failed write ("Could not write to
// resource."). That is how sessions end, not a fault: the session learns of
// the end from the ICE states, the RTCP watchdog and the channels' close.
bool is_association_end(GstMessage* message, const GError* err) {
  if (GST_MESSAGE_TYPE(message) != GST_MESSAGE_ERROR || !err) return false;
  if (!g_error_matches(err, GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_WRITE)) return false;
  GstObject* source = GST_MESSAGE_SRC(message);
  if (!source || !GST_IS_ELEMENT(source)) return false;
  GstElementFactory* factory = gst_element_get_factory(GST_ELEMENT(source));
  return factory && std::string_view(GST_OBJECT_NAME(factory)) == internal::kSctpEncoder;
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
    auto level = is_association_end(message, err) ? log::Level::Info : log::Level::Warn;
    TLOG_AT(level, kTarget, "pipeline {} from {}: {}",
            GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR ? "error" : "warning",
            GST_MESSAGE_SRC_NAME(message) ? GST_MESSAGE_SRC_NAME(message) : "?",
            err && err->message ? err->message : "?");
    if (err) g_error_free(err);
  }
  gst_message_unref(message);
  return GST_BUS_DROP;
}

}  // namespace

WebRtcPeerImpl::~WebRtcPeerImpl() {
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

std::expected<void, std::string> WebRtcPeerImpl::build(const std::vector<std::string>& turn_uris,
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
  rtp_sender = make_rtp_sender(std::move(rx));
  video_track = make_video_track(track);
  return {};
}

void WebRtcPeerImpl::shut_pipeline() {
  GstElement* p = pipeline ? static_cast<GstElement*>(gst_object_ref(pipeline)) : nullptr;
  if (!p) return;
  stop_apart([p] {
    gst_element_set_state(p, GST_STATE_NULL);
    gst_object_unref(p);
  });
}

}  // namespace tuvra
