// The peer adapter over GStreamer's webrtcbin (1.22): making the peer
// (create) and its end (close, the release of its channels). Its core, the
// pipeline it builds and stops, the bus handler and the signal trampolines,
// is webrtc_peer_impl.*; the peer's jobs live beside it: negotiation, video,
// liveness and channels (webrtc_*.cpp), their shared state in
// webrtc_peer_impl.hpp.
//
// Gaps of 1.22.0 closed by the peer: the viewer's DTLS certificate is compared with
// its offer; a UPnP public address is announced as an extra srflx candidate;
// TURN host names are resolved before they reach the stack; a vanished viewer
// is noticed by libnice keep-alives plus a watchdog on the viewer's RTCP.
#include "peer/webrtc_peer.hpp"

// Set before any GStreamer header: the WebRTC library is marked unstable.
#define GST_USE_UNSTABLE_API 1

#include <fmt/format.h>
#include <gst/webrtc/webrtc.h>

#include <atomic>

#include "peer/gst_warm_up.hpp"
#include "peer/ice_servers.hpp"
#include "peer/nat_traversal.hpp"
#include "peer/webrtc_peer_impl.hpp"
#include "rt/bounded_call.hpp"
#include "rt/timeout.hpp"

namespace tuvra {

using namespace peer_detail;

WebRtcPeer::WebRtcPeer(std::shared_ptr<WebRtcPeerImpl> impl, std::shared_ptr<FilesChannelSlot> files_channel)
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

  auto impl = std::make_shared<WebRtcPeerImpl>();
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
  // ~WebRtcPeerImpl) and waits there for the hung change, never on the runtime. A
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

  rt::spawn(
      WebRtcPeerImpl::watchdog(impl, impl->options.timings.watchdog_tick, impl->options.timings.rtcp_silence),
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
