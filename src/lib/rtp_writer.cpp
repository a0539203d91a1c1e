/*
 * Turns timed video frames into RTP packets. The gap between one frame's presentation time and the
 * last decides how far the packetizer's timestamp moves before the frame is split into packets.
 */
#include "lib/rtp_writer.hpp"

#include <algorithm>

namespace tuvra {

std::uint32_t timestamp_step(bool has_last, std::uint64_t last_pts_us, std::uint64_t pts_us) {
  if (!has_last) return 0;
  // A repeated or earlier pts never moves the timestamp back; it advances by the fixed
  // kRepeatedPtsTicks instead.
  if (pts_us <= last_pts_us) return kRepeatedPtsTicks;
  std::uint64_t gap = std::min(pts_us - last_pts_us, kMaxFrameGapUs);
  // The gap is capped at kMaxFrameGapUs, turned from microseconds into clock ticks rounding down,
  // and kept at no less than 1, so a gap shorter than one tick still moves on.
  return static_cast<std::uint32_t>(std::max<std::uint64_t>(gap * kVideoClockRate / 1'000'000, 1));
}

PacketizerState make_packetizer(std::shared_ptr<const Payloader> payloader, const RandomSource& random) {
  return PacketizerState{
      false, 0,
      RtpPacketizer(kRtpMtu, kRtpPayloadType, kRtpSsrc, std::move(payloader), kVideoClockRate, random)};
}

std::expected<std::vector<RtpPacket>, std::string> packetize_frame(PacketizerState& state,
                                                                   std::uint64_t pts_us,
                                                                   std::span<const std::uint8_t> frame) {
  // The first frame takes step 0. The state is updated before packetize runs, so a frame that
  // fails still counts as the last one.
  std::uint32_t step = timestamp_step(state.has_last, state.last_pts_us, pts_us);
  state.has_last = true;
  state.last_pts_us = pts_us;
  state.packetizer.skip_samples(step);
  return state.packetizer.packetize(frame, 0);
}

}  // namespace tuvra
