// The VP8 encoder of one stream: BGRA frames in, VP8 frames out, through the
// flat libvpx wrapper (vpx_shim.hpp). The streaming loop owns it, sets
// `force_keyframe`, reads `last_keyframe` and `bitrate_kbps`, and changes the
// rate with set_bitrate. Every failure is a text and leaves the encoder usable.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "media/vpx_shim.hpp"

namespace tuvra {

using SteadyTime = std::chrono::steady_clock::time_point;
// The monotonic clock of the media pipeline; tests pass their own.
using MonotonicClock = std::function<SteadyTime()>;
MonotonicClock steady_clock_source();

struct EncodedPacket {
  std::vector<std::uint8_t> data;
  bool keyframe = false;
};

inline constexpr std::uint32_t kMaxFrameAxis = 16384;

class Vp8Encoder {
 public:
  static std::expected<Vp8Encoder, std::string> create(std::uint32_t width, std::uint32_t height,
                                                       std::uint32_t bitrate_kbps,
                                                       MonotonicClock clock = steady_clock_source());
  Vp8Encoder(Vp8Encoder&& other) noexcept;
  Vp8Encoder& operator=(Vp8Encoder&& other) noexcept;
  Vp8Encoder(const Vp8Encoder&) = delete;
  Vp8Encoder& operator=(const Vp8Encoder&) = delete;
  ~Vp8Encoder();

  // Consumes force_keyframe whatever the outcome. The list may be empty.
  std::expected<std::vector<EncodedPacket>, std::string> encode_bgra(std::span<const std::uint8_t> bgra,
                                                                     std::uint64_t pts_us);
  std::expected<void, std::string> set_bitrate(std::uint32_t bitrate_kbps);

  // libvpx sets much of itself up in the first frames it encodes: a new
  // encoder's first full-HD keyframe takes about twice as long as a later
  // one. An encoder made ahead of its stream encodes `frames` blank frames
  // (their output dropped), so that the stream's first frames, the ones a
  // waiting technician sees, come at the warm speed. The stream then starts
  // as on a new encoder: with a keyframe, and no keyframe on record.
  std::expected<void, std::string> warm_up(unsigned frames);

  // When the last call that produced a keyframe ended; none yet at creation.
  std::optional<SteadyTime> last_keyframe;
  bool force_keyframe = false;

  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  std::uint32_t encode_width() const { return encode_width_; }
  std::uint32_t encode_height() const { return encode_height_; }
  std::uint32_t bitrate_kbps() const { return bitrate_kbps_; }

 private:
  Vp8Encoder(VpxShim* shim, std::uint32_t width, std::uint32_t height, std::uint32_t bitrate_kbps,
             MonotonicClock clock);

  VpxShim* shim_ = nullptr;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  std::uint32_t encode_width_ = 0;
  std::uint32_t encode_height_ = 0;
  std::uint32_t bitrate_kbps_ = 0;
  MonotonicClock clock_;
  // Reused from frame to frame; every byte is rewritten by each conversion.
  std::vector<std::uint8_t> i420_;
};

}  // namespace tuvra
