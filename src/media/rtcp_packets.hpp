// Decoding of the viewer's RTCP: one compound packet (RFC 3550) into typed
// packets. Every length is checked against the bytes at hand; a malformed
// packet ends the decoding of its compound, and what came before it is kept.
#pragma once

#include <cstdint>
#include <span>
#include <variant>
#include <vector>

namespace tuvra {

struct RtcpReportBlock {
  std::uint32_t ssrc = 0;
  std::uint8_t fraction_lost = 0;
  std::uint32_t highest_sequence = 0;
};

struct RtcpReceiverReport {
  std::uint32_t sender_ssrc = 0;
  std::vector<RtcpReportBlock> blocks;
};
struct RtcpSenderReport {
  std::uint32_t sender_ssrc = 0;
  std::vector<RtcpReportBlock> blocks;
};
// Picture loss indication (RFC 4585).
struct RtcpPli {
  std::uint32_t sender_ssrc = 0;
  std::uint32_t media_ssrc = 0;
};
// Full intra request (RFC 5104).
struct RtcpFir {
  std::uint32_t sender_ssrc = 0;
};
// Receiver-estimated maximum bitrate (draft-alvestrand-rmcat-remb).
struct RtcpRemb {
  std::uint32_t sender_ssrc = 0;
  float bitrate = 0;  // bits per second
  std::vector<std::uint32_t> ssrcs;
};
struct RtcpNack {
  std::uint32_t media_ssrc = 0;
};
// Any other type: SDES, BYE, APP, transport-wide feedback...
struct RtcpOther {
  std::uint8_t packet_type = 0;
  std::uint8_t format = 0;
};

using RtcpPacket =
    std::variant<RtcpReceiverReport, RtcpSenderReport, RtcpPli, RtcpFir, RtcpRemb, RtcpNack, RtcpOther>;

std::vector<RtcpPacket> parse_rtcp_compound(std::span<const std::uint8_t> data);

}  // namespace tuvra
