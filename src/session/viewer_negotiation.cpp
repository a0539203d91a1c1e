/*
 * Passes the viewer's SDP offer and ICE candidates to the currently published session's peer and
 * sends the SDP answer back through the outbound sink. Both commands take the session from the
 * stream owner, start the peer call, and drop their reference before the first wait, so a waiting
 * command keeps no session alive. Failures come back as error texts: no published session, the
 * peer's own error, no outbound sink, or a failed send.
 */
#include "session/viewer_negotiation.hpp"

#include <fmt/format.h>

#include "log/debug_log.hpp"
#include "peer/ip_redact.hpp"
#include "session/outbound.hpp"
#include "session/stream_session.hpp"

namespace tuvra {
namespace {

// Built outside the co_await: docs/coroutines.md.
json::Json sdp_answer_payload(const std::string& answer) {
  // The payload is {"kind":"sdp","sdp":{"sdp":answer,"type":"answer"}}.
  json::Json sdp = json::Json::object();
  sdp["sdp"] = answer;
  sdp["type"] = "answer";
  json::Json payload = json::Json::object();
  payload["kind"] = "sdp";
  payload["sdp"] = std::move(sdp);
  return payload;
}

std::string debug_number_option(const std::optional<std::uint16_t>& v) {
  // A present value 5 prints as Some(5), an absent one as None, for the debug log only.
  return v ? fmt::format("Some({})", *v) : std::string("None");
}

}  // namespace

rt::Task<CommandResult> receive_offer(CommandContext ctx, std::string sdp) {
  const ManagedStates& s = ctx.states;
  debug_log(fmt::format("[receive_offer] enter sdp_len={}", sdp.size()));
  // The peer orders offers and candidates by these calls, made before the
  // command's first wait; a teardown closing the peer ends the wait.
  std::shared_ptr<StreamSession> session = s.owner->current();
  if (!session) {
    debug_log("[receive_offer] FAILED: no peer in rtc_state");
    co_return std::unexpected(std::string(kPeerNotInitializedOffer));
  }
  auto answering = session->peer->set_remote_offer(std::move(sdp));
  // The pending call is all the command still holds, so the wait below keeps no reference to the
  // session.
  session.reset();
  auto applied = co_await std::move(answering);
  if (!applied) {
    debug_log(fmt::format("[receive_offer] set_remote_offer err: {}", applied.error()));
    co_return std::unexpected(applied.error());
  }
  std::string answer = std::move(*applied);
  debug_log(fmt::format("[receive_offer] answer_sdp_len={}", answer.size()));
  // The sink is read only once the answer exists; with none the answer is dropped and the command
  // fails with kNoSignalingChannel.
  auto sink = co_await copy_outbound_sink(*s.outbound);
  if (!sink) {
    debug_log("[receive_offer] FAILED: no outbound sink configured");
    co_return std::unexpected(std::string(kNoSignalingChannel));
  }
  auto payload = sdp_answer_payload(answer);
  auto sent = co_await send_relay(*sink, std::move(payload));
  if (!sent) {
    debug_log(fmt::format("[receive_offer] send err: {}", sent.error()));
    co_return std::unexpected(sent.error());
  }
  debug_log("[receive_offer] answer sent");
  co_return json::Json(nullptr);
}

rt::Task<CommandResult> receive_ice_candidate(CommandContext ctx, IceCandidateInit candidate) {
  // The candidate text is redacted before it is logged.
  debug_log(fmt::format("[remote-ice] candidate='{}' mid={} mline={}", redact(candidate.candidate),
                        debug_text_option(candidate.sdp_mid),
                        debug_number_option(candidate.sdp_mline_index)));
  // As for the offer: the candidate takes its place before the first wait.
  std::shared_ptr<StreamSession> session = ctx.states.owner->current();
  if (!session) {
    debug_log("[remote-ice] FAILED: no peer in rtc_state");
    co_return std::unexpected(std::string(kPeerNotInitialized));
  }
  auto adding = session->peer->add_ice_candidate(std::move(candidate));
  session.reset();
  auto added = co_await std::move(adding);
  if (!added) {
    debug_log(fmt::format("[remote-ice] add_ice_candidate err: {}", added.error()));
    co_return std::unexpected(added.error());
  }
  co_return json::Json(nullptr);
}

}  // namespace tuvra
