// The offer and answer, and the viewer's candidates: asking the stack and
// awaiting its promises, answering an offer (one at a time), and handing
// remote candidates to the stack in their place after the offers, those
// that came during an answer once it is done.
#include <fmt/format.h>
#include <gst/sdp/sdp.h>

#include "peer/webrtc_peer.hpp"
#include "peer/webrtc_peer_impl.hpp"
#include "rt/timeout.hpp"

namespace tuvra {

using namespace peer_detail;

namespace {

constexpr std::string_view kNoRemoteDescription = "remote description is not set";

std::expected<void, std::string> failed(std::string_view why) { return std::unexpected(std::string(why)); }

using OfferAnswer = std::expected<std::string, std::string>;
using CandidateResult = std::expected<void, std::string>;

// A value the caller awaits like any answer, for the calls that answer at once.
template <class T>
rt::Task<T> ready(T value) {
  co_return value;
}

constexpr std::string_view kCandidatePrefix = "candidate:";

// A candidate line without its "candidate:" prefix, which the viewer may send or not.
std::string_view candidate_body(std::string_view line) {
  if (line.starts_with(kCandidatePrefix)) line.remove_prefix(kCandidatePrefix.size());
  return line;
}

}  // namespace

rt::Task<std::expected<gst::StructurePtr, std::string>> WebRtcPeerImpl::ask_stack(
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

rt::Task<std::expected<std::string, std::string>> WebRtcPeerImpl::answer_offer(std::string offer_text,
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

rt::Task<std::expected<std::string, std::string>> answer_in_turn(std::shared_ptr<WebRtcPeerImpl> impl,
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

}  // namespace

// Not a coroutine: the offer takes its place among the remote candidates when
// it is called, so candidates that come after it wait for its answer.
rt::Task<std::expected<std::string, std::string>> WebRtcPeer::set_remote_offer(std::string offer_text) {
  auto summary = sdp::inspect_offer(offer_text);
  if (!summary) return ready<OfferAnswer>(std::unexpected(summary.error()));
  if (!summary->vp8_payload_type)
    return ready<OfferAnswer>(std::unexpected(std::string("the offer has no VP8 video")));
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->closed) return ready<OfferAnswer>(std::unexpected(std::string(kPeerClosed)));
    if (impl_->offers_taken >= kMaxOffers) {
      return ready<OfferAnswer>(
          std::unexpected(fmt::format("too many offers from the viewer: a session answers {}", kMaxOffers)));
    }
    ++impl_->offers_taken;
    ++impl_->offers_pending;
  }
  return answer_in_turn(impl_, std::move(offer_text), std::move(*summary));
}

std::expected<void, std::string> WebRtcPeerImpl::hand_candidate(const IceCandidateInit& candidate,
                                                                std::size_t mline) {
  std::string_view text = candidate_body(candidate.candidate);
  if (text.find_first_not_of(' ') == std::string_view::npos) return {};  // nothing to add
  std::string line = std::string(kCandidatePrefix) + std::string(text);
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

void WebRtcPeerImpl::settle_waiting_candidates() {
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
  std::string_view text = candidate_body(candidate.candidate);
  bool blank = text.find_first_not_of(' ') == std::string_view::npos;
  bool relay = false;
  std::optional<sdp::OfferSummary> offer;
  std::optional<rt::OneshotReceiver<std::expected<void, std::string>>> waiting;
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->closed) return ready<CandidateResult>(failed(kPeerClosed));
    if (!impl_->applied && impl_->offers_pending == 0)
      return ready<CandidateResult>(failed(kNoRemoteDescription));
    if (!blank) {
      auto parsed = sdp::parse_candidate(text);
      if (!parsed) return ready<CandidateResult>(std::unexpected(parsed.error()));
      if (impl_->remote_candidates >= kMaxRemoteCandidates)
        return ready<CandidateResult>(failed("too many ICE candidates from the viewer"));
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
  return ready<CandidateResult>(impl_->hand_candidate(candidate, candidate_mline(*offer, candidate)));
}

}  // namespace tuvra
