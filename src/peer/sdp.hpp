// The few things the peer reads from and changes in session descriptions,
// on their text: the viewer's offer (video line, VP8 payload type, DTLS
// fingerprints) and our answer (the feedback we promise, the stream and
// track ids), plus ICE candidate lines.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "peer/ip_redact.hpp"

namespace tuvra::sdp {

struct Fingerprint {
  std::string algorithm;  // lower case, e.g. "sha-256"
  std::string value;      // hex pairs separated by ":", as written
};

struct OfferSummary {
  std::size_t media_count = 0;
  // The first video m-line and its VP8 payload type, when it offers VP8.
  std::optional<std::size_t> video_mline;
  std::optional<std::uint8_t> vp8_payload_type;
  bool vp8_has_remb = false;
  // Every a=fingerprint of the offer, session and media level.
  std::vector<Fingerprint> fingerprints;
  // The m-line that carries the transport of the first BUNDLE group (its
  // first media id), when the offer bundles.
  std::optional<std::size_t> bundle_mline;
};

// Checks the outline of an SDP text (v=0 first, o= and s= lines, at least
// one m= line, every line "x=...") and reads what the answer needs.
std::expected<OfferSummary, std::string> inspect_offer(std::string_view text);

// The answer as the viewer gets it: in the video section only the feedback we
// act on ("nack", "nack pli", "ccm fir", "goog-remb" when offered), no
// transport-wide congestion control, and stream id / track id "tuvra" / "video".
std::string edit_answer(std::string_view answer, const OfferSummary& offer);

// Why the answer's video section (the one at the offer's video m-line) would
// not carry our video: it does not send, or names no SSRC. Nothing when it does.
std::optional<std::string> video_answer_defect(std::string_view answer, const OfferSummary& offer);

struct Candidate {
  std::string foundation;
  std::uint32_t component = 0;
  std::string transport;  // as written ("udp", "UDP", "tcp")
  std::uint32_t priority = 0;
  std::string address;
  std::uint16_t port = 0;
  std::string type;  // "host", "srflx", "prflx", "relay"
  std::optional<std::string> related_address;
  std::optional<std::uint16_t> related_port;
  std::vector<std::string> extensions;  // the name/value pairs after the fixed part
};

// The text after "candidate:" (a leading "a=" or "candidate:" is allowed).
std::expected<Candidate, std::string> parse_candidate(std::string_view text);
std::string format_candidate(const Candidate& c);

// The candidate that stands in for a NAT 1:1 mapping of a UDP host
// candidate: the same port on the public address, type srflx, related to the
// host address. Nothing for other candidates or another address family.
std::optional<Candidate> public_srflx_for(const Candidate& host, const IpAddress& public_address);

}  // namespace tuvra::sdp
