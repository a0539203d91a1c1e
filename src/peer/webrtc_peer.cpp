// The peer adapter over GStreamer's webrtcbin (1.22): making the peer
// (create, build), its end (close, the stop), the bus handler and the signal
// trampolines. The peer's jobs live beside it: negotiation, video, liveness
// and channels (webrtc_*.cpp), their shared state in webrtc_peer_impl.hpp.
//
// Gaps of 1.22.0 closed here: the viewer's DTLS certificate is compared with
// its offer; a UPnP public address is announced as an extra srflx candidate;
// TURN host names are resolved before they reach the stack; a vanished viewer
// is noticed by libnice keep-alives plus a watchdog on the viewer's RTCP.
#include "peer/webrtc_peer.hpp"

// Set before any GStreamer header: the WebRTC library is marked unstable.
#define GST_USE_UNSTABLE_API 1

#include <fmt/format.h>
#include <gst/webrtc/webrtc.h>
#include <malloc.h>
#include <nice/agent.h>
#include <pthread.h>

#include <system_error>
#include <thread>

#include "log/logger.hpp"
#include "peer/gst_warm_up.hpp"
#include "peer/ice_servers.hpp"
#include "peer/nat_traversal.hpp"
#include "peer/webrtc_peer_impl.hpp"
#include "rt/blocking_pool.hpp"
#include "rt/bounded_call.hpp"
#include "rt/timeout.hpp"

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

using ImplWeak = std::weak_ptr<WebRtcPeer::Impl>;
void free_impl_weak(gpointer data, GClosure*) { delete static_cast<ImplWeak*>(data); }

}  // namespace

gulong peer_detail::connect_weak(gpointer instance, const char* signal, GCallback callback,
                                 const std::shared_ptr<WebRtcPeer::Impl>& impl) {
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

std::expected<void, std::string> WebRtcPeer::Impl::build(const std::vector<std::string>& turn_uris,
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

void WebRtcPeer::Impl::shut_pipeline() {
  GstElement* p = pipeline ? static_cast<GstElement*>(gst_object_ref(pipeline)) : nullptr;
  if (!p) return;
  stop_apart([p] {
    gst_element_set_state(p, GST_STATE_NULL);
    gst_object_unref(p);
  });
}

// ---- WebRtcPeer ----

WebRtcPeer::WebRtcPeer(std::shared_ptr<Impl> impl, std::shared_ptr<FilesChannelSlot> files_channel)
    : impl_(std::move(impl)),
      files_channel_(files_channel ? std::move(files_channel) : std::make_shared<FilesChannelSlot>()) {}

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
    std::vector<IceServer> servers, PeerOptions options, PeerCallbacks callbacks) {
  // Done at start-up as a rule; a peer built before that finished waits for it.
  auto ready = co_await stack_ready(options.timings.warm_up_limit);
  if (!ready) co_return std::unexpected(ready.error());

  // TURN URIs as the stack takes them, host names resolved here.
  auto resolving = stack_ice_servers(servers, options.timings.dns_limit);
  auto resolved = co_await std::move(resolving);
  if (!resolved) co_return std::unexpected(resolved.error());
  std::vector<std::string> turn_uris = std::move(resolved->turn_uris);
  std::string stun_uri = std::move(resolved->stun_uri);

  auto impl = std::make_shared<Impl>();
  impl->options = std::move(options);
  impl->candidate_callback = std::move(callbacks.on_local_candidate);
  impl->ice_state_callback = std::move(callbacks.on_ice_state);
  impl->connection_type_callback = std::move(callbacks.on_connection_type);
  impl->failure_callback = std::move(callbacks.on_failure);
  impl->data_channel_callback = std::move(callbacks.on_data_channel);
  // Awaited outside a conditional expression: docs/coroutines.md.
  if (impl->options.public_address) {
    impl->public_address = co_await impl->options.public_address();
  } else {
    impl->public_address = co_await public_ip_for_new_peer();
  }
  if (auto built = impl->build(turn_uris, stun_uri); !built) co_return std::unexpected(built.error());

  // The change to playing can hang in the stack. The caller is answered at
  // the limit; the pipeline goes with the peer, whose stop runs apart (see
  // ~Impl) and waits there for the hung change, never on the runtime. A
  // change that comes back after the stop leaves nothing playing.
  auto pipeline = std::shared_ptr<GstElement>(static_cast<GstElement*>(gst_object_ref(impl->pipeline)),
                                              gst::ObjectUnref<GstElement>());
  auto abandoned = std::make_shared<std::atomic<bool>>(false);
  std::function<GstStateChangeReturn()> start = [pipeline, abandoned, hook = impl->options.before_playing] {
    if (hook) hook();
    auto change = gst_element_set_state(pipeline.get(), GST_STATE_PLAYING);
    if (abandoned->load()) gst_element_set_state(pipeline.get(), GST_STATE_NULL);
    return change;
  };
  auto change = co_await rt::call_may_hang_within<GstStateChangeReturn>(std::move(start),
                                                                        impl->options.timings.start_limit);
  if (!change) {
    abandoned->store(true);
    co_return std::unexpected(fmt::format("the WebRTC pipeline did not start within {} ms",
                                          impl->options.timings.start_limit.count()));
  }
  if (*change == GST_STATE_CHANGE_FAILURE)
    co_return std::unexpected(std::string("the WebRTC pipeline did not start"));

  rt::spawn(Impl::watchdog(impl, impl->options.timings.watchdog_tick, impl->options.timings.rtcp_silence),
            "rtcp-watchdog");
  co_return std::shared_ptr<WebRtcPeer>(new WebRtcPeer(std::move(impl), std::move(callbacks.files_channel)));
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

}  // namespace tuvra
