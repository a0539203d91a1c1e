// What the peer's own files share, and no other file includes: the state of
// one peer (WebRtcPeerImpl) with its fields grouped by job, and the few
// names and steps more than one job uses. Each group says what guards it.
//
// Threads: webrtcbin calls our signal handlers on its own threads ("webrtc:pc"
// for promises, candidates, data channels and state changes; streaming
// threads for RTCP and DTLS). Those handlers only copy what they get and post
// it to the runtime: they never block and never wait for a promise. Events
// whose order matters (ICE states, candidates) go through one strand per peer.
#pragma once

// Set before any GStreamer header: the WebRTC library is marked unstable.
#ifndef GST_USE_UNSTABLE_API
#define GST_USE_UNSTABLE_API 1
#endif

#include <gst/webrtc/webrtc.h>

#include <atomic>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "media/rtp_io.hpp"
#include "peer/channel_backlog.hpp"
#include "peer/gst_channel.hpp"
#include "peer/gst_util.hpp"
#include "peer/peer_values.hpp"
#include "peer/sdp.hpp"
#include "rt/channel.hpp"
#include "rt/oneshot.hpp"

namespace tuvra {

namespace peer_detail {

inline constexpr std::string_view kTarget = "tuvra_sharer::webrtc_peer";

// webrtcbin's internals that we reach into. None of them is API, so they are
// named here and nowhere else.
namespace internal {
inline constexpr const char* kRtpBin = "rtpbin";
inline constexpr const char* kGetInternalSession = "get-internal-session";
inline constexpr const char* kOnReceivingRtcp = "on-receiving-rtcp";
inline constexpr const char* kSinkPadTemplate = "sink_%u";
// The SCTP encoder takes each data channel's outgoing stream on its request
// pad "sink_<stream id>"; the element behind that pad runs the channel's
// thread.
inline constexpr const char* kSctpEncoder = "sctpenc";
inline constexpr const char* kSctpSinkPadPrefix = "sink_";
}  // namespace internal

// Runs a pipeline's stop on a thread of its own ("peer-stop"); see webrtc_peer_impl.cpp.
void stop_apart(std::move_only_function<void()> stop);

bool is_up(IceConnectionState state);
std::int64_t now_ns();

// The bound video: the appsrc feeding webrtcbin, with the negotiated SSRC and
// payload type that every packet gets.
struct TrackBinding {
  std::mutex mutex;
  GstElement* appsrc = nullptr;  // own reference while bound
  bool verified = false;         // the viewer's certificate was checked
  std::uint8_t payload_type = 0;
  std::uint32_t ssrc = 0;
};

std::shared_ptr<VideoTrack> make_video_track(std::shared_ptr<TrackBinding> binding);
std::shared_ptr<RtpSender> make_rtp_sender(rt::Receiver<std::vector<std::uint8_t>> rtcp);

// A remote candidate that came while an offer was being answered.
struct WaitingCandidate {
  IceCandidateInit candidate;
  rt::OneshotSender<std::expected<void, std::string>> reply;
};

// The stop of a refused viewer's pipeline. The viewer learns of its refusal
// from its channels' close, which leaves only while the pipeline runs, so the
// stop waits until every channel the viewer opened, before the refusal or
// after it, is reported closed, or until channel_close_limit has passed.
struct RefusedStop {
  std::atomic<std::size_t> closing{0};
  std::once_flag once;
  std::function<void()> stop;
  void now() { std::call_once(once, stop); }
  void one_closed() {
    if (closing.fetch_sub(1) == 1) now();
  }
};

}  // namespace peer_detail

struct WebRtcPeerImpl : std::enable_shared_from_this<WebRtcPeerImpl> {
  using Weak = std::weak_ptr<WebRtcPeerImpl>;

  // ---- Set while the peer is built, then only read (no lock).
  PeerOptions options;
  boost::asio::strand<rt::Executor> strand{rt::executor()};
  GstElement* pipeline = nullptr;  // owned
  GstElement* webrtc = nullptr;    // inside pipeline
  GstWebRTCICE* ice = nullptr;     // owned reference
  std::optional<IpAddress> public_address;
  std::shared_ptr<VideoTrack> video_track;
  std::shared_ptr<RtpSender> rtp_sender;
  // The session's handlers; `ice_handler_silenced` below gates the ICE state's.
  LocalCandidateCallback candidate_callback;
  IceStateCallback ice_state_callback;
  ConnectionTypeCallback connection_type_callback;
  PeerFailureCallback failure_callback;

  // ---- Guarded by `mutex`: one lock for these groups, each of which is
  // read together with `closed`.
  std::mutex mutex;
  // The peer's end, and the one handler it lets go of when it goes.
  bool closed = false;
  bool ice_handler_silenced = false;
  DataChannelCallback data_channel_callback;
  // Negotiation.
  // Offers taken to be answered, kMaxOffers at most.
  std::size_t offers_taken = 0;
  // The last offer the stack accepted as its remote description.
  std::optional<sdp::OfferSummary> applied;
  // Offers taken but not yet answered; remote candidates wait for them.
  int offers_pending = 0;
  std::vector<peer_detail::WaitingCandidate> waiting_candidates;
  std::size_t remote_candidates = 0;
  // Replies the peer still waits for; closing interrupts them.
  std::set<GstPromise*> open_promises;
  // Fingerprints of the applied offer, for the certificate check.
  std::vector<sdp::Fingerprint> fingerprints;
  // Channels.
  // Kept here for the life of the peer: their handlers hold the queue senders.
  std::vector<std::shared_ptr<gst::GstDataChannel>> channels;
  std::size_t channels_accepted = 0;
  // Channels the viewer opened beyond kMaxDataChannels.
  std::size_t channels_refused = 0;
  // Refused channels not yet closed, and the one being closed.
  std::deque<std::shared_ptr<gst::GstDataChannel>> refusals;
  const gst::GstDataChannel* refusal_in_flight = nullptr;
  // Set once the viewer is refused.
  std::shared_ptr<peer_detail::RefusedStop> refused_stop;
  GstElement* sctp_encoder = nullptr;  // owned reference, once found
  // Liveness.
  std::optional<rt::Sender<std::vector<std::uint8_t>>> rtcp_tx;
  std::set<GObject*> rtcp_sessions;
  std::set<GObject*> dtls_transports;
  IceConnectionState stack_ice_state = IceConnectionState::New;
  bool watchdog_down = false;
  // Addresses of the relay candidates the viewer sent. A check from one of
  // them can arrive before the candidate: the stack then knows that address
  // only as peer-reflexive, and keeps calling it so.
  std::set<std::pair<std::string, std::uint16_t>> remote_relay_addresses;

  // ---- Liveness, with locks of their own.
  std::atomic<std::int64_t> last_rtcp_ns{0};
  rt::AsyncMutex<std::optional<bool>> last_relay_class;

  // ---- Channels: the gate has its own lock.
  std::shared_ptr<ChannelGate> gate = std::make_shared<ChannelGate>();

  // ---- Video. The binding has its own mutex (the writer reads it); the
  // link is touched only by offers, one at a time under `offer_turn`.
  std::shared_ptr<peer_detail::TrackBinding> track = std::make_shared<peer_detail::TrackBinding>();
  rt::AsyncMutex<bool> offer_turn;
  GstElement* video_source = nullptr;                    // owned reference, once linked
  GstWebRTCRTPTransceiver* video_transceiver = nullptr;  // owned reference, once linked
  GstPad* video_input = nullptr;                         // owned reference, once linked
  std::optional<std::uint8_t> linked_payload_type;

  ~WebRtcPeerImpl();
  // webrtc_peer_impl.cpp
  std::expected<void, std::string> build(const std::vector<std::string>& turn_uris,
                                         const std::string& stun_uri);
  void shut_pipeline();

  // webrtc_negotiation.cpp
  rt::Task<std::expected<std::string, std::string>> answer_offer(std::string text, sdp::OfferSummary summary);
  rt::Task<std::expected<gst::StructurePtr, std::string>> ask_stack(std::function<void(GstPromise*)> start,
                                                                    std::string what);
  std::expected<void, std::string> hand_candidate(const IceCandidateInit& candidate, std::size_t mline);
  void settle_waiting_candidates();

  // webrtc_video.cpp
  rt::Task<std::expected<void, std::string>> video_for(std::uint8_t payload_type);
  std::expected<void, std::string> link_video(std::uint8_t payload_type);
  rt::Task<std::expected<void, std::string>> relink_video(std::uint8_t payload_type);

  // webrtc_channels.cpp
  void accept_channel(GstWebRTCDataChannel* channel);
  void check_dtls(GObject* transport);
  rt::Task<void> check_certificate_task(std::string certificate, std::vector<sdp::Fingerprint> expected);
  void refuse_peer(const std::string& why);
  static void close_for_refusal(const std::shared_ptr<gst::GstDataChannel>& channel,
                                const std::shared_ptr<peer_detail::RefusedStop>& stop);
  void refuse_channel(std::shared_ptr<gst::GstDataChannel> channel);
  void close_next_refusal(const gst::GstDataChannel* done);
  GstElement* sctp_encoder_ref();
  GstElement* channel_sender(GstWebRTCDataChannel* channel);

  // webrtc_liveness.cpp: posted work, in order, on the strand.
  void hook_after_negotiation();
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

namespace peer_detail {

// Connects a stack signal to a trampoline that gets a weak reference to the peer.
gulong connect_weak(gpointer instance, const char* signal, GCallback callback,
                    const std::shared_ptr<WebRtcPeerImpl>& impl);
// The trampolines that hook_after_negotiation connects.
void on_receiving_rtcp(GObject*, GstBuffer* buffer, gpointer data);
void on_dtls_state(GObject* transport, GParamSpec*, gpointer data);

}  // namespace peer_detail

}  // namespace tuvra
