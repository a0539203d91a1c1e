/*
 * Builds RTP packets from encoded frames. A Payloader cuts each frame into payloads, and
 * RtpPacketizer puts a 12-byte RTP header in front of each one, keeping the sequence number and
 * timestamp between calls. payloader_for picks the payloader by MIME type, and random_u32 supplies
 * the random starting values.
 */
#include "media/rtp_packetizer.hpp"

#include <sys/random.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <random>

#include "text/ascii.hpp"

namespace tuvra {
namespace {

constexpr std::uint8_t kVp8StartOfPartition = 0x10;
constexpr std::size_t kVp8DescriptorSize = 1;

}  // namespace

std::vector<std::vector<std::uint8_t>> Vp8Payloader::payload(std::size_t max_payload,
                                                             std::span<const std::uint8_t> frame) const {
  std::vector<std::vector<std::uint8_t>> out;
  // With a max_payload of 1188 the chunk is 1187 bytes, so a 3000-byte frame gives payloads of
  // 1187, 1187 and 626 frame bytes. Only the first one's descriptor has the start bit set.
  if (frame.empty() || max_payload <= kVp8DescriptorSize) return out;
  std::size_t chunk = max_payload - kVp8DescriptorSize;
  for (std::size_t offset = 0; offset < frame.size(); offset += chunk) {
    std::size_t n = std::min(chunk, frame.size() - offset);
    std::vector<std::uint8_t> p;
    p.reserve(kVp8DescriptorSize + n);
    p.push_back(offset == 0 ? kVp8StartOfPartition : 0);
    p.insert(p.end(), frame.begin() + static_cast<std::ptrdiff_t>(offset),
             frame.begin() + static_cast<std::ptrdiff_t>(offset + n));
    out.push_back(std::move(p));
  }
  return out;
}

std::expected<std::shared_ptr<const Payloader>, std::string> payloader_for(std::string_view mime_type) {
  if (ascii_iequals(mime_type, kMimeTypeVp8)) return std::make_shared<Vp8Payloader>();
  return std::unexpected("unsupported codec " + std::string(mime_type));
}

std::uint32_t random_u32() {
  std::uint32_t value = 0;
  ssize_t n;
  do {
    n = ::getrandom(&value, sizeof value, 0);
  } while (n < 0 && errno == EINTR);
  // getrandom is retried when a signal interrupts it. Any other failure, or a short read, falls
  // back to std::random_device.
  if (n != static_cast<ssize_t>(sizeof value)) value = std::random_device{}();
  return value;
}

// The sequence number starts at the random value's low 16 bits.
RtpPacketizer::RtpPacketizer(std::size_t mtu, std::uint8_t payload_type, std::uint32_t ssrc,
                             std::shared_ptr<const Payloader> payloader, std::uint32_t clock_rate,
                             const RandomSource& random)
    : mtu_(mtu),
      payload_type_(payload_type),
      ssrc_(ssrc),
      payloader_(std::move(payloader)),
      clock_rate_(clock_rate),
      sequence_(static_cast<std::uint16_t>(random())),
      timestamp_(random()) {}

std::expected<std::vector<RtpPacket>, std::string> RtpPacketizer::packetize(
    std::span<const std::uint8_t> frame, std::uint32_t samples) {
  if (mtu_ <= kRtpHeaderSize) return std::unexpected(std::string("MTU too small for an RTP header"));
  auto payloads = payloader_->payload(mtu_ - kRtpHeaderSize, frame);
  std::vector<RtpPacket> packets;
  packets.reserve(payloads.size());
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    bool last = i + 1 == payloads.size();
    RtpPacket p(kRtpHeaderSize);
    p[0] = 0x80;  // version 2, no padding, no extension, no CSRC
    // The marker bit goes on the frame's last packet only. Every packet of the frame carries the
    // same timestamp, and the sequence number wraps after 65535.
    p[1] = static_cast<std::uint8_t>((last ? 0x80 : 0) | (payload_type_ & 0x7f));
    p[2] = static_cast<std::uint8_t>(sequence_ >> 8);
    p[3] = static_cast<std::uint8_t>(sequence_);
    for (int b = 0; b < 4; ++b) {
      p[4 + b] = static_cast<std::uint8_t>(timestamp_ >> (24 - 8 * b));
      p[8 + b] = static_cast<std::uint8_t>(ssrc_ >> (24 - 8 * b));
    }
    p.insert(p.end(), payloads[i].begin(), payloads[i].end());
    packets.push_back(std::move(p));
    ++sequence_;
  }
  // The timestamp advances even when the frame produced no packets.
  timestamp_ += samples;
  return packets;
}

}  // namespace tuvra
