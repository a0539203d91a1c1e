#include "media/encoder.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "media/bgra_to_i420.hpp"

namespace tuvra {
namespace {

std::string too_small(std::uint32_t width, std::uint32_t height) {
  return fmt::format("frame dimensions {}x{} too small — no even encode size left", width, height);
}

void on_encoded_packet(const std::uint8_t* data, std::size_t size, int keyframe, void* user) {
  auto* packets = static_cast<std::vector<EncodedPacket>*>(user);
  packets->push_back(EncodedPacket{std::vector<std::uint8_t>(data, data + size), keyframe != 0});
}

}  // namespace

MonotonicClock steady_clock_source() {
  return [] { return std::chrono::steady_clock::now(); };
}

std::expected<Vp8Encoder, std::string> Vp8Encoder::create(std::uint32_t width, std::uint32_t height,
                                                          std::uint32_t bitrate_kbps, MonotonicClock clock) {
  if (width < 2 || height < 2) return std::unexpected(too_small(width, height));
  VpxShim* shim = vpx_shim_create(width & ~1u, height & ~1u, bitrate_kbps);
  if (!shim) return std::unexpected(std::string("vpx_shim_create failed"));
  return Vp8Encoder(shim, width, height, bitrate_kbps, std::move(clock));
}

Vp8Encoder::Vp8Encoder(VpxShim* shim, std::uint32_t width, std::uint32_t height, std::uint32_t bitrate_kbps,
                       MonotonicClock clock)
    : shim_(shim),
      width_(width),
      height_(height),
      encode_width_(width & ~1u),
      encode_height_(height & ~1u),
      bitrate_kbps_(bitrate_kbps),
      clock_(std::move(clock)) {}

Vp8Encoder::Vp8Encoder(Vp8Encoder&& other) noexcept
    : last_keyframe(other.last_keyframe),
      force_keyframe(other.force_keyframe),
      shim_(std::exchange(other.shim_, nullptr)),
      width_(other.width_),
      height_(other.height_),
      encode_width_(other.encode_width_),
      encode_height_(other.encode_height_),
      bitrate_kbps_(other.bitrate_kbps_),
      clock_(std::move(other.clock_)),
      i420_(std::move(other.i420_)),
      pts_shift_(other.pts_shift_),
      pts_floor_(other.pts_floor_) {}

Vp8Encoder& Vp8Encoder::operator=(Vp8Encoder&& other) noexcept {
  if (this != &other) {
    vpx_shim_destroy(std::exchange(shim_, std::exchange(other.shim_, nullptr)));
    last_keyframe = other.last_keyframe;
    force_keyframe = other.force_keyframe;
    width_ = other.width_;
    height_ = other.height_;
    encode_width_ = other.encode_width_;
    encode_height_ = other.encode_height_;
    bitrate_kbps_ = other.bitrate_kbps_;
    clock_ = std::move(other.clock_);
    i420_ = std::move(other.i420_);
    pts_shift_ = other.pts_shift_;
    pts_floor_ = other.pts_floor_;
  }
  return *this;
}

Vp8Encoder::~Vp8Encoder() { vpx_shim_destroy(shim_); }

std::expected<std::vector<EncodedPacket>, std::string> Vp8Encoder::encode_bgra(
    std::span<const std::uint8_t> bgra, std::uint64_t pts_us) {
  const bool force = std::exchange(force_keyframe, false);
  if (width_ == 0 || height_ == 0 || width_ > kMaxFrameAxis || height_ > kMaxFrameAxis) {
    return std::unexpected(
        fmt::format("unreasonable frame dimensions {}x{} (max {} per axis)", width_, height_, kMaxFrameAxis));
  }
  const std::uint64_t expected = static_cast<std::uint64_t>(width_) * height_ * 4;
  if (bgra.size() < expected) {
    return std::unexpected(fmt::format("BGRA buffer too small: expected {}, got {}", expected, bgra.size()));
  }
  if (encode_width_ == 0 || encode_height_ == 0) return std::unexpected(too_small(width_, height_));
  i420_.resize(i420_size(encode_width_, encode_height_));
  bgra_to_i420(bgra.data(), width_, height_, i420_.data());
  const auto pts = static_cast<std::int64_t>(pts_us);
  if (pts_floor_) pts_shift_ = std::max<std::int64_t>(0, *std::exchange(pts_floor_, std::nullopt) - pts);
  std::vector<EncodedPacket> packets;
  int rc = vpx_shim_encode(shim_, i420_.data(), encode_width_, encode_height_, pts + pts_shift_, force ? 1 : 0,
                           on_encoded_packet, &packets);
  if (rc != 0) return std::unexpected(fmt::format("vpx_shim_encode error code {}", rc));
  for (const auto& p : packets) {
    if (p.keyframe) {
      last_keyframe = clock_();
      break;
    }
  }
  return packets;
}

std::expected<void, std::string> Vp8Encoder::warm_up(unsigned frames) {
  constexpr std::int64_t kFrameUs = 33'333;
  if (encode_width_ == 0 || encode_height_ == 0) return std::unexpected(too_small(width_, height_));
  // Mid grey in every plane.
  i420_.assign(i420_size(encode_width_, encode_height_), 0x80);
  std::vector<EncodedPacket> dropped;
  std::int64_t pts = 0;
  int rc = 0;
  for (unsigned i = 0; i < frames && rc == 0; ++i, pts += kFrameUs) {
    dropped.clear();
    rc = vpx_shim_encode(shim_, i420_.data(), encode_width_, encode_height_, pts, 0, on_encoded_packet, &dropped);
  }
  // Also after a failure: the encoder stays usable, and whatever it took in
  // lies behind the stream's first frame.
  pts_floor_ = pts;
  force_keyframe = true;
  last_keyframe.reset();
  if (rc != 0) return std::unexpected(fmt::format("vpx_shim_encode error code {}", rc));
  return {};
}

std::expected<void, std::string> Vp8Encoder::set_bitrate(std::uint32_t bitrate_kbps) {
  int rc = vpx_shim_set_bitrate(shim_, bitrate_kbps);
  if (rc != 0) return std::unexpected(fmt::format("vpx_shim_set_bitrate error code {}", rc));
  bitrate_kbps_ = bitrate_kbps;
  return {};
}

}  // namespace tuvra
