/*
 * Wraps a shim-managed VP8 encoder. create checks sizes and opens the shim at the even-rounded
 * size. encode_bgra converts each frame into a reused I420 buffer and collects the shim's packets
 * into a vector through a callback. warm_up feeds grey frames at negative timestamps. The object
 * owns the shim handle: it is destroyed in the destructor and on move-assign, and a moved-from
 * encoder holds null.
 */
#include "media/encoder.hpp"

#include <fmt/format.h>

#include <utility>

#include "media/bgra_to_i420.hpp"

namespace tuvra {
namespace {

std::string too_small(std::uint32_t width, std::uint32_t height) {
  return fmt::format("frame dimensions {}x{} too small — no even encode size left", width, height);
}

std::string encode_failed(int rc) { return fmt::format("vpx_shim_encode error code {}", rc); }

// This callback is handed to vpx_shim_encode with the caller's vector as user; it copies each
// packet's bytes into a new EncodedPacket and appends it.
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
  // Rounding down needs at least 2 per axis; a width of 1 would become an encode width of 0.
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
      i420_(std::move(other.i420_)) {}

Vp8Encoder& Vp8Encoder::operator=(Vp8Encoder&& other) noexcept {
  if (this != &other) {
    // Destroys this encoder's old shim and takes the other's, leaving other with null so its
    // destructor does not destroy this shim again.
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
  }
  return *this;
}

Vp8Encoder::~Vp8Encoder() { vpx_shim_destroy(shim_); }

std::expected<std::vector<EncodedPacket>, std::string> Vp8Encoder::encode_bgra(
    std::span<const std::uint8_t> bgra, std::uint64_t pts_us) {
  // The flag is taken before the checks, so a forced keyframe is cleared even when this call
  // returns an error.
  const bool force = std::exchange(force_keyframe, false);
  if (width_ == 0 || height_ == 0 || width_ > kMaxFrameAxis || height_ > kMaxFrameAxis) {
    return std::unexpected(
        fmt::format("unreasonable frame dimensions {}x{} (max {} per axis)", width_, height_, kMaxFrameAxis));
  }
  // e.g. 1921 × 1081 needs at least 8 306 404 bytes; only the first width × height × 4 are read.
  const std::uint64_t expected = static_cast<std::uint64_t>(width_) * height_ * 4;
  if (bgra.size() < expected) {
    return std::unexpected(fmt::format("BGRA buffer too small: expected {}, got {}", expected, bgra.size()));
  }
  if (encode_width_ == 0 || encode_height_ == 0) return std::unexpected(too_small(width_, height_));
  i420_.resize(i420_size(encode_width_, encode_height_));
  // Converts using the full width as source stride into the even-sized buffer; e.g. 1921 × 1081
  // becomes 1920 × 1080 in a 3 110 400-byte I420 buffer.
  bgra_to_i420(bgra.data(), width_, height_, i420_.data());
  std::vector<EncodedPacket> packets;
  int rc = vpx_shim_encode(shim_, i420_.data(), encode_width_, encode_height_,
                           static_cast<std::int64_t>(pts_us), force ? 1 : 0, on_encoded_packet, &packets);
  if (rc != 0) return std::unexpected(encode_failed(rc));
  // last_keyframe records when this call ended, not the frame's pts; one keyframe packet in the
  // list is enough.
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
  // Timestamps before 0, where the stream's (from its capture start) begin:
  // libvpx's rate control reads time from them, which must not go back.
  std::int64_t pts = -std::int64_t{frames} * kFrameUs;
  int rc = 0;
  for (unsigned i = 0; i < frames && rc == 0; ++i, pts += kFrameUs) {
    dropped.clear();
    rc = vpx_shim_encode(shim_, i420_.data(), encode_width_, encode_height_, pts, 0, on_encoded_packet,
                         &dropped);
  }
  // Also after a failure: the encoder stays usable.
  force_keyframe = true;
  last_keyframe.reset();
  if (rc != 0) return std::unexpected(encode_failed(rc));
  return {};
}

std::expected<void, std::string> Vp8Encoder::set_bitrate(std::uint32_t bitrate_kbps) {
  // The stored rate changes only after the shim accepts it, so bitrate_kbps() keeps the old value
  // on failure.
  int rc = vpx_shim_set_bitrate(shim_, bitrate_kbps);
  if (rc != 0) return std::unexpected(fmt::format("vpx_shim_set_bitrate error code {}", rc));
  bitrate_kbps_ = bitrate_kbps;
  return {};
}

}  // namespace tuvra
