/*
 * Splits one RTCP compound packet into typed packets. parse_rtcp_compound walks the 4-byte common
 * headers, strips padding and hands each packet, header included, to parse_one, which keeps only
 * the fields the stream needs for that type and format. Report blocks go through read_blocks, and
 * every multi-byte field is read big-endian by be32. A header that does not fit, or a packet
 * parse_one rejects, stops the walk, and the packets already decoded are returned.
 */
#include "media/rtcp_packets.hpp"

#include <cmath>
#include <optional>

namespace tuvra {
namespace {

constexpr std::uint8_t kSenderReport = 200;
constexpr std::uint8_t kReceiverReport = 201;
constexpr std::uint8_t kTransportFeedback = 205;
constexpr std::uint8_t kPayloadFeedback = 206;
constexpr std::uint8_t kFormatNack = 1;
constexpr std::uint8_t kFormatPli = 1;
constexpr std::uint8_t kFormatFir = 4;
constexpr std::uint8_t kFormatApplication = 15;
constexpr std::size_t kHeader = 4;
constexpr std::size_t kReportBlock = 24;
constexpr std::size_t kSenderInfo = 20;

// Reads four bytes at `at` as a big-endian value; every caller checks the bounds first.
std::uint32_t be32(std::span<const std::uint8_t> d, std::size_t at) {
  return (std::uint32_t{d[at]} << 24) | (std::uint32_t{d[at + 1]} << 16) | (std::uint32_t{d[at + 2]} << 8) |
         d[at + 3];
}

// Report blocks starting at `at`; false when they do not fit.
bool read_blocks(std::span<const std::uint8_t> body, std::size_t at, unsigned count,
                 std::vector<RtcpReportBlock>& out) {
  // Each block is 24 bytes, of which only the SSRC, the fraction-lost byte at offset 4 and the
  // highest sequence at offset 8 are kept. For example, three blocks starting at offset 8 need 80
  // bytes.
  if (at + count * kReportBlock > body.size()) return false;
  for (unsigned i = 0; i < count; ++i, at += kReportBlock) {
    out.push_back({be32(body, at), body[at + 4], be32(body, at + 8)});
  }
  return true;
}

// One packet's body (header included); nullopt when it is malformed.
std::optional<RtcpPacket> parse_one(std::span<const std::uint8_t> p, std::uint8_t type, std::uint8_t count) {
  switch (type) {
    case kReceiverReport: {
      if (p.size() < kHeader + 4) return std::nullopt;
      RtcpReceiverReport rr{be32(p, 4), {}};
      if (!read_blocks(p, 8, count, rr.blocks)) return std::nullopt;
      return rr;
    }
    case kSenderReport: {
      if (p.size() < kHeader + 4 + kSenderInfo) return std::nullopt;
      RtcpSenderReport sr{be32(p, 4), {}};
      if (!read_blocks(p, 8 + kSenderInfo, count, sr.blocks)) return std::nullopt;
      return sr;
    }
    case kTransportFeedback:
      // For this packet type the header's five-bit count field holds the feedback format, so
      // format 1 selects the NACK, and only the media SSRC at offset 8 is kept.
      if (count == kFormatNack) {
        if (p.size() < 12) return std::nullopt;
        return RtcpNack{be32(p, 8)};
      }
      return RtcpOther{type, count};
    case kPayloadFeedback:
      if (p.size() < 12) return std::nullopt;
      if (count == kFormatPli) return RtcpPli{be32(p, 4), be32(p, 8)};
      if (count == kFormatFir) {
        // At least one FCI entry of 8 bytes.
        if (p.size() < 20) return std::nullopt;
        return RtcpFir{be32(p, 4)};
      }
      if (count == kFormatApplication && p.size() >= 16 && p[12] == 'R' && p[13] == 'E' && p[14] == 'M' &&
          p[15] == 'B') {
        if (p.size() < 20) return std::nullopt;
        unsigned ssrc_count = p[16];
        // The bitrate is a 6-bit exponent and an 18-bit mantissa. For example, bytes 17 to 19 of
        // 04 01 00 give exponent 1 and mantissa 256, which is 512 bit/s.
        unsigned exponent = p[17] >> 2;
        std::uint32_t mantissa = (std::uint32_t{p[17] & 0x03u} << 16) | (std::uint32_t{p[18]} << 8) | p[19];
        if (20 + 4 * ssrc_count > p.size()) return std::nullopt;
        RtcpRemb remb{
            be32(p, 4), static_cast<float>(std::ldexp(static_cast<double>(mantissa), exponent)), {}};
        for (unsigned i = 0; i < ssrc_count; ++i) remb.ssrcs.push_back(be32(p, 20 + 4 * i));
        return remb;
      }
      return RtcpOther{type, count};
    default:
      return RtcpOther{type, count};
  }
}

}  // namespace

std::vector<RtcpPacket> parse_rtcp_compound(std::span<const std::uint8_t> data) {
  std::vector<RtcpPacket> out;
  std::size_t pos = 0;
  while (data.size() - pos >= kHeader) {
    std::uint8_t first = data[pos];
    if ((first >> 6) != 2) break;
    std::uint8_t count = first & 0x1f;
    std::uint8_t type = data[pos + 1];
    // The length field counts 32-bit words after the header, so a field of 3 makes a 16-byte
    // packet.
    std::size_t length = (std::size_t{data[pos + 2]} << 8 | data[pos + 3]) * 4 + kHeader;
    if (length > data.size() - pos) break;
    auto packet = data.subspan(pos, length);
    if (first & 0x20) {
      // Padding: the last byte counts the padding bytes, themselves included.
      std::uint8_t padding = packet.back();
      // A padding count of zero, or one that reaches into the header, makes the packet malformed.
      // For a 16-byte packet the count may be at most 12.
      if (padding == 0 || padding > packet.size() - kHeader) break;
      packet = packet.first(packet.size() - padding);
    }
    auto parsed = parse_one(packet, type, count);
    if (!parsed) break;
    out.push_back(std::move(*parsed));
    pos += length;
  }
  return out;
}

}  // namespace tuvra
