// Whether the viewer is still there, and how: the stack's ICE states, the
// watchdog on the viewer's RTCP, the selected pair's class (relayed or
// direct), and the local candidates relayed to the viewer.
#include <fmt/format.h>
#include <gst/webrtc/nice/nice.h>

#include "log/debug_log.hpp"
#include "peer/webrtc_peer_impl.hpp"
#include "rt/spawn_on.hpp"

namespace tuvra {

using namespace peer_detail;

void WebRtcPeerImpl::hook_after_negotiation() {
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

void WebRtcPeerImpl::post_ice_state(IceConnectionState state) {
  {
    std::lock_guard lock(mutex);
    stack_ice_state = state;
    watchdog_down = false;
    if (is_up(state)) last_rtcp_ns.store(now_ns());
  }
  rt::spawn_on(strand, ice_state_change_task(state), "ice-state", shared_from_this());
}

// A relay candidate that came after the connection may show that the
// selected pair runs through a relay after all.
void WebRtcPeerImpl::post_relay_class() {
  {
    std::lock_guard lock(mutex);
    if (!is_up(stack_ice_state) || ice_handler_silenced) return;
  }
  rt::spawn_on(strand, report_relay_class(), "relay-class", shared_from_this());
}

rt::Task<void> WebRtcPeerImpl::ice_state_change_task(IceConnectionState state) {
  {
    std::lock_guard lock(mutex);
    if (ice_handler_silenced) co_return;
  }
  if (ice_state_callback) ice_state_callback(state);
  if (!is_up(state)) co_return;
  co_await report_relay_class();
}

rt::Task<void> WebRtcPeerImpl::report_relay_class() {
  auto report = selected_pair_report();
  if (!report) co_return;
  auto relayed = selected_pair_is_relay(*report);
  if (!relayed) co_return;
  auto last = co_await last_relay_class.lock();
  if (*last != relayed) {
    *last = relayed;
    if (connection_type_callback) connection_type_callback(*relayed);
  }
}

std::optional<IceStatsReport> WebRtcPeerImpl::selected_pair_report() {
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

void WebRtcPeerImpl::post_candidate(std::optional<std::string> candidate) {
  rt::spawn_on(strand, local_candidate_handler(std::move(candidate)), "local-candidate", shared_from_this());
}

rt::Task<void> WebRtcPeerImpl::local_candidate_handler(std::optional<std::string> text) {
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
    if (candidate_callback) candidate_callback(ice_relay_payload(init));
  }
}

// A refused viewer's RTCP is not acted on at all. Before its certificate has
// been checked, a viewer's RTCP only tells the watchdog that it is there, as
// its ICE checks already do; the bitrate and keyframes it asks for are not
// its to ask yet, and a report dropped then is made anew by the next one.
void WebRtcPeerImpl::on_rtcp(std::vector<std::uint8_t> bytes) {
  const auto gate_state = gate->state();
  if (gate_state != ChannelGate::State::Pending && gate_state != ChannelGate::State::Open) return;
  last_rtcp_ns.store(now_ns());
  bool recovered = false;
  IceConnectionState state;
  {
    std::lock_guard lock(mutex);
    if (rtcp_tx && gate_state == ChannelGate::State::Open) (void)rtcp_tx->try_send(std::move(bytes));
    if (watchdog_down) {
      watchdog_down = false;
      recovered = true;
      state = stack_ice_state;
    }
  }
  if (recovered) {
    debug_log("[webrtc_peer] viewer RTCP is back");
    rt::spawn_on(strand, ice_state_change_task(state), "ice-state", shared_from_this());
  }
}

rt::Task<void> WebRtcPeerImpl::watchdog(Weak weak, std::chrono::milliseconds tick,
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
      rt::spawn_on(self->strand, self->ice_state_change_task(IceConnectionState::Disconnected), "ice-state",
                   self);
    }
  }
}

}  // namespace tuvra
