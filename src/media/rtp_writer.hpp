// The RTP writer of a stream: turns the streaming loop's encoded frames into
// RTP packets (MTU 1200, payload type 96, 90 kHz, timestamps from the capture
// times) and writes them into the peer's video track.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "media/capture.hpp"
#include "media/encoder.hpp"
#include "media/rtp_io.hpp"
#include "media/rtp_packetizer.hpp"
#include "media/streaming_loop.hpp"

namespace tuvra {

inline constexpr std::size_t kRtpMtu = 1200;
inline constexpr std::uint8_t kRtpPayloadType = 96;
inline constexpr std::uint32_t kRtpSsrc = 0;
inline constexpr std::uint32_t kVideoClockRate = 90000;
// The longest gap between two frames that the timestamp shows (2 s).
inline constexpr std::uint64_t kMaxFrameGapUs = 2'000'000;
// The step after a frame whose capture time did not advance (33 ms).
inline constexpr std::uint32_t kRepeatedPtsTicks = 2970;

struct PacketizerState {
  bool has_last = false;
  std::uint64_t last_pts_us = 0;
  RtpPacketizer packetizer;
};

// Clock ticks between the previous frame and one captured at pts_us.
std::uint32_t timestamp_step(bool has_last, std::uint64_t last_pts_us, std::uint64_t pts_us);

PacketizerState make_packetizer(std::shared_ptr<const Payloader> payloader,
                                const RandomSource& random = random_u32);
std::expected<std::vector<RtpPacket>, std::string> packetize_frame(PacketizerState& state,
                                                                   std::uint64_t pts_us,
                                                                   std::span<const std::uint8_t> frame);

// Runs the streaming loop on the blocking pool and writes its frames into the
// track until the loop ends. A run of 31 failed writes ends it with
// "track-write"; a packetising failure or a crashed loop with "internal".
rt::Task<void> streaming_loop_writer(std::shared_ptr<VideoTrack> video_track, ScreenCapturer capturer,
                                     Vp8Encoder encoder, rt::Receiver<SwitchMessage> switch_rx,
                                     std::shared_ptr<StreamCountersState> bytes_state,
                                     StreamingFailedCallback on_failure, RebuildInput rebuild_input = {},
                                     std::stop_token stop = {}, StreamingLoopConfig loop_config = {});

}  // namespace tuvra
