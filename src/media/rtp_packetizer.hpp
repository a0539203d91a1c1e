// RTP packetising of VP8 frames (RFC 3550 headers, RFC 7741 payload
// descriptor): the packetizer of our WebRTC stack, which takes complete
// encoded frames and yields the RTP packets the video track sends.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tuvra {

using RtpPacket = std::vector<std::uint8_t>;

inline constexpr std::size_t kRtpHeaderSize = 12;
inline constexpr std::string_view kMimeTypeVp8 = "video/VP8";

// Splits one frame into packet payloads of at most max_payload bytes each,
// descriptor included.
class Payloader {
 public:
  virtual ~Payloader() = default;
  virtual std::vector<std::vector<std::uint8_t>> payload(std::size_t max_payload,
                                                         std::span<const std::uint8_t> frame) const = 0;
};

// RFC 7741 with the one-byte descriptor: S set on the first packet of a
// frame, partition index 0, no picture id.
class Vp8Payloader final : public Payloader {
 public:
  std::vector<std::vector<std::uint8_t>> payload(std::size_t max_payload,
                                                 std::span<const std::uint8_t> frame) const override;
};

// The payloader for a codec MIME type (compared case-insensitively), or an error text.
std::expected<std::shared_ptr<const Payloader>, std::string> payloader_for(std::string_view mime_type);

using RandomSource = std::function<std::uint32_t()>;
// getrandom(2)-backed.
std::uint32_t random_u32();

class RtpPacketizer {
 public:
  // Sequence number and first timestamp start at random values.
  RtpPacketizer(std::size_t mtu, std::uint8_t payload_type, std::uint32_t ssrc,
                std::shared_ptr<const Payloader> payloader, std::uint32_t clock_rate,
                const RandomSource& random = random_u32);

  // Advances the timestamp by `samples` clock ticks.
  void skip_samples(std::uint32_t samples) { timestamp_ += samples; }
  // The frame's packets, all with the current timestamp, the last one marked;
  // then the timestamp advances by `samples`. An empty frame gives no packets.
  std::expected<std::vector<RtpPacket>, std::string> packetize(std::span<const std::uint8_t> frame,
                                                               std::uint32_t samples);

  std::uint32_t timestamp() const { return timestamp_; }
  std::uint16_t next_sequence() const { return sequence_; }
  std::uint32_t clock_rate() const { return clock_rate_; }

 private:
  std::size_t mtu_;
  std::uint8_t payload_type_;
  std::uint32_t ssrc_;
  std::shared_ptr<const Payloader> payloader_;
  std::uint32_t clock_rate_;
  std::uint16_t sequence_;
  std::uint32_t timestamp_;
};

}  // namespace tuvra
