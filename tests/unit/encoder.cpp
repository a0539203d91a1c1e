/*
 * Checks Vp8Encoder and the C-style vpx_shim beneath it: which sizes creation accepts, how odd
 * sizes are cut to even, a decode round trip through libvpx scored by luma PSNR, forced keyframes
 * on a failed encode, the injected clock behind last_keyframe, bitrate changes in a running
 * encoder, null handling in the shim and the shim's thread count. picture and noise_pictures build
 * BGRA input, and keyframe_size reads the frame size back from a VP8 keyframe header, so the tests
 * can check what the encoder put in its output.
 */
#include "media/encoder.hpp"

#include <gtest/gtest.h>
#include <vpx/vp8dx.h>
#include <vpx/vpx_decoder.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <random>
#include <utility>
#include <vector>

#include "media/bgra_to_i420.hpp"
#include "media/vpx_shim.hpp"

namespace tuvra {
namespace {

// A smooth picture with some edges: gradients plus a few boxes, moved by `shift`.
std::vector<std::uint8_t> picture(std::uint32_t w, std::uint32_t h, std::uint32_t shift = 0) {
  // Four bytes per pixel. The cast to size_t comes before the multiplication, so a large width
  // times height is not computed in 32 bits.
  std::vector<std::uint8_t> px(static_cast<std::size_t>(w) * h * 4);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = &px[(static_cast<std::size_t>(y) * w + x) * 4];
      const std::uint32_t xs = x + shift;
      // Cells of 40 by 40 pixels form diagonal bands: the cell at x 0, y 0 is a box, and the one
      // at x 40, y 0 is not. The shift moves the pattern sideways between frames.
      const bool box = ((xs / 40) + (y / 40)) % 3 == 0;
      // Because xs stays below w + shift, the gradient (xs * 255) / (w + shift) stays below 255.
      // The fourth byte is always 0.
      p[0] = static_cast<std::uint8_t>(box ? 200 : (xs * 255) / (w + shift));
      p[1] = static_cast<std::uint8_t>((y * 255) / h);
      p[2] = static_cast<std::uint8_t>(box ? 40 : ((xs + y) * 127) / (w + h + shift));
      p[3] = 0;
    }
  }
  return px;
}

// The width and height read from a keyframe header, already masked to 14 bits.
struct KeyframeSize {
  std::uint32_t width, height;
};

// The frame size written in a VP8 keyframe's uncompressed header.
std::optional<KeyframeSize> keyframe_size(const std::vector<std::uint8_t>& frame) {
  // A VP8 frame tag has a lowest bit of 0 for keyframes. Ten bytes are needed: a 3-byte tag, the
  // 3-byte start code and two 2-byte sizes.
  if (frame.size() < 10 || (frame[0] & 1) != 0) return std::nullopt;
  if (frame[3] != 0x9d || frame[4] != 0x01 || frame[5] != 0x2a) return std::nullopt;
  // Each size is little-endian with its top two scaling bits masked off. For example, bytes 0x56,
  // 0x05 give 1366.
  return KeyframeSize{static_cast<std::uint32_t>((frame[6] | (frame[7] << 8)) & 0x3fff),
                      static_cast<std::uint32_t>((frame[8] | (frame[9] << 8)) & 0x3fff)};
}

// Creation fails when cutting a dimension to even leaves nothing: 1 becomes 0. A 0x0 frame fails
// the same way, while 2x2 is accepted.
TEST(Vp8Encoder, CreationRefusesSizesWithoutAnEvenEncodeSize) {
  struct Case {
    std::uint32_t w, h;
    const char* error;
  };
  const Case cases[] = {{1, 480, "frame dimensions 1x480 too small — no even encode size left"},
                        {640, 1, "frame dimensions 640x1 too small — no even encode size left"},
                        {0, 0, "frame dimensions 0x0 too small — no even encode size left"}};
  for (const auto& c : cases) {
    auto enc = Vp8Encoder::create(c.w, c.h, 2000);
    ASSERT_FALSE(enc.has_value()) << c.w << "x" << c.h;
    EXPECT_EQ(enc.error(), c.error);
  }
  // A new encoder keeps the requested rate, has no forced keyframe pending and has not yet
  // recorded a keyframe time.
  auto ok = Vp8Encoder::create(2, 2, 2000);
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ(ok->bitrate_kbps(), 2000u);
  EXPECT_FALSE(ok->force_keyframe);
  EXPECT_FALSE(ok->last_keyframe.has_value());
}

// Each odd dimension drops by one (1367x769 becomes 1366x768), and even sizes stay as they are.
// The first packet's keyframe header carries the cut size, even though the input picture has the
// full odd size.
TEST(Vp8Encoder, OddSizesAreCutToEvenInTheKeyframeHeader) {
  const KeyframeSize cases[][2] = {
      {{1367, 769}, {1366, 768}}, {{321, 241}, {320, 240}}, {{64, 48}, {64, 48}}};
  for (const auto& c : cases) {
    auto enc = Vp8Encoder::create(c[0].width, c[0].height, 2000);
    ASSERT_TRUE(enc.has_value()) << enc.error();
    EXPECT_EQ(enc->encode_width(), c[1].width);
    EXPECT_EQ(enc->encode_height(), c[1].height);
    auto packets = enc->encode_bgra(picture(c[0].width, c[0].height), 0);
    ASSERT_TRUE(packets.has_value()) << packets.error();
    ASSERT_FALSE(packets->empty());
    ASSERT_TRUE((*packets)[0].keyframe);
    auto size = keyframe_size((*packets)[0].data);
    ASSERT_TRUE(size.has_value()) << "first packet is no VP8 keyframe";
    EXPECT_EQ(size->width, c[1].width) << "source " << c[0].width << "x" << c[0].height;
    EXPECT_EQ(size->height, c[1].height) << "source " << c[0].width << "x" << c[0].height;
  }
}

// The mean squared error over n bytes, turned into decibels. For example, an MSE of 65.025 gives
// 10 * log10(65025 / 65.025) = 30 dB, the threshold below. Identical buffers return 99 instead of
// dividing by zero.
double psnr(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
  double sum = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double d = double(a[i]) - double(b[i]);
    sum += d * d;
  }
  const double mse = sum / double(n);
  return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

// A warmed encoder (made ahead of its stream) starts the stream as a new one
// does: a keyframe first, whose timestamps begin again at 0.
TEST(Vp8Encoder, DecodeRoundTripKeepsThePictureFreshOrWarmed) {
  // The source is 321x241, so the encoder and decoder work at 320x240.
  const std::uint32_t w = 321, h = 241, ew = 320, eh = 240;
  // The same checks run once with a fresh encoder and once after three warm-up frames.
  for (const unsigned warm_frames : {0u, 3u}) {
    SCOPED_TRACE(testing::Message() << warm_frames << " warm-up frames");
    auto enc = Vp8Encoder::create(w, h, 2000);
    ASSERT_TRUE(enc.has_value()) << enc.error();
    if (warm_frames) {
      ASSERT_TRUE(enc->warm_up(warm_frames).has_value());
      EXPECT_TRUE(enc->force_keyframe);
      // warm_up leaves a keyframe pending and clears last_keyframe, so the first real frame starts
      // the stream as a keyframe.
      EXPECT_FALSE(enc->last_keyframe.has_value()) << "the warm-up's keyframe counts as the stream's";
    }
    vpx_codec_ctx_t dec;
    ASSERT_EQ(vpx_codec_dec_init(&dec, vpx_codec_vp8_dx(), nullptr, 0), VPX_CODEC_OK);
    for (std::uint32_t frame = 0; frame < 10; ++frame) {
      auto src = picture(w, h, frame * 3);
      auto packets = enc->encode_bgra(src, frame * 33333ull);
      ASSERT_TRUE(packets.has_value()) << packets.error();
      // Each input gives exactly one packet, and only frame 0 is a keyframe.
      ASSERT_EQ(packets->size(), 1u) << "frame " << frame;
      EXPECT_EQ((*packets)[0].keyframe, frame == 0) << "frame " << frame;
      EXPECT_TRUE(enc->last_keyframe.has_value()) << "frame " << frame;
      const auto& data = (*packets)[0].data;
      ASSERT_EQ(vpx_codec_decode(&dec, data.data(), static_cast<unsigned>(data.size()), nullptr, 0),
                VPX_CODEC_OK);
      vpx_codec_iter_t iter = nullptr;
      vpx_image_t* img = vpx_codec_get_frame(&dec, &iter);
      ASSERT_NE(img, nullptr);
      ASSERT_EQ(img->d_w, ew);
      ASSERT_EQ(img->d_h, eh);
      // want is the I420 conversion of the same source. Its first ew * eh bytes are the Y plane
      // compared below.
      std::vector<std::uint8_t> want(i420_size(ew, eh));
      bgra_to_i420(src.data(), w, h, want.data());
      std::vector<std::uint8_t> luma(ew * eh);
      // Rows are copied one at a time because the decoder's stride can be wider than the picture.
      for (std::uint32_t y = 0; y < eh; ++y) {
        std::copy_n(img->planes[VPX_PLANE_Y] + y * img->stride[VPX_PLANE_Y], ew, luma.begin() + y * ew);
      }
      const double db = psnr(luma.data(), want.data(), luma.size());
      // Above 30 dB the decoded luma is close to the source, which checks both size and content
      // after the cut.
      EXPECT_GT(db, 30.0) << "frame " << frame;
    }
    // The decoder is destroyed only when the loop ends normally, because an ASSERT failure returns
    // from the test early.
    vpx_codec_destroy(&dec);
  }
}

TEST(Vp8Encoder, ShortBufferFailsWithItsTextAndConsumesTheForcedKeyframe) {
  const std::uint32_t w = 64, h = 48;
  auto enc = Vp8Encoder::create(w, h, 2000);
  ASSERT_TRUE(enc.has_value());
  auto first = enc->encode_bgra(picture(w, h), 0);
  ASSERT_TRUE(first.has_value() && !first->empty() && (*first)[0].keyframe);
  ASSERT_TRUE(enc->last_keyframe.has_value());

  enc->force_keyframe = true;
  // One byte short of 64 * 48 * 4 = 12288 bytes, which is why the error text reads 12287.
  std::vector<std::uint8_t> short_frame(w * h * 4 - 1);
  auto failed = enc->encode_bgra(short_frame, 33333);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "BGRA buffer too small: expected 12288, got 12287");
  // The failed call still clears force_keyframe, so the request is used up, not kept.
  EXPECT_FALSE(enc->force_keyframe) << "a failed encode still takes the request";

  auto next = enc->encode_bgra(picture(w, h, 1), 66666);
  ASSERT_TRUE(next.has_value()) << next.error();
  ASSERT_FALSE(next->empty());
  // The next successful frame is a delta frame, which shows the request was not carried over.
  EXPECT_FALSE((*next)[0].keyframe) << "the request of the failed call was retried";

  enc->force_keyframe = true;
  auto forced = enc->encode_bgra(picture(w, h, 2), 99999);
  ASSERT_TRUE(forced.has_value() && !forced->empty());
  EXPECT_TRUE((*forced)[0].keyframe);
}

// The clock is a lambda that captures t by reference, so moving t changes what the encoder reads.
// last_keyframe takes the clock's time only when a keyframe is produced, so a delta frame five
// seconds later leaves it at 100 s.
TEST(Vp8Encoder, LastKeyframeComesFromTheGivenClock) {
  auto t = std::chrono::steady_clock::time_point(std::chrono::seconds(100));
  auto enc = Vp8Encoder::create(32, 32, 2000, [&] { return t; });
  ASSERT_TRUE(enc.has_value());
  ASSERT_TRUE(enc->encode_bgra(picture(32, 32), 0).has_value());
  EXPECT_EQ(enc->last_keyframe, t);
  t += std::chrono::seconds(5);
  ASSERT_TRUE(enc->encode_bgra(picture(32, 32, 1), 1000).has_value());
  EXPECT_EQ(enc->last_keyframe, t - std::chrono::seconds(5)) << "a delta frame moved last_keyframe";
}

// Pictures of noise, the same series for every call: no two frames alike, so
// every frame costs the encoder as many bytes as its rate allows.
std::vector<std::vector<std::uint8_t>> noise_pictures(std::uint32_t w, std::uint32_t h, int count) {
  // The fixed seed 7 makes both runs of delta_bytes encode the same pictures, so their sizes can
  // be compared.
  std::mt19937 random(7);
  std::vector<std::vector<std::uint8_t>> pictures;
  for (int i = 0; i < count; ++i) {
    // A gradient under fine noise: detail a high rate keeps and a low rate
    // gives up, so the rate, not the content, sets the size.
    std::vector<std::uint8_t> px(static_cast<std::size_t>(w) * h * 4);
    for (std::size_t p = 0; p < px.size(); ++p) {
      const std::size_t x = (p / 4) % w;
      // A gradient of up to 199 plus noise of 0 to 23 stays at most 222, which fits in one byte.
      px[p] = static_cast<std::uint8_t>(x * 200 / w + random() % 24);
    }
    pictures.push_back(std::move(px));
  }
  return pictures;
}

TEST(Vp8Encoder, BitrateChangeTakesEffectInTheRunningEncoder) {
  constexpr std::uint32_t w = 320, h = 240;
  const auto pictures = noise_pictures(w, h, 30);
  // The bytes of the second half of the delta frames, once the rate control
  // has settled, with the rate changed to `after` once the first (key)frame
  // is out.
  auto delta_bytes = [&](std::optional<std::uint32_t> after) -> std::size_t {
    auto enc = Vp8Encoder::create(w, h, 2000);
    EXPECT_TRUE(enc.has_value());
    // When creation fails, 0 is returned; the failed expectation above already marks the test.
    if (!enc) return 0;
    EXPECT_TRUE(enc->encode_bgra(pictures[0], 0).has_value());
    if (after) {
      auto changed = enc->set_bitrate(*after);
      EXPECT_TRUE(changed.has_value()) << changed.error();
    }
    std::size_t bytes = 0;
    for (std::size_t i = 1; i < pictures.size(); ++i) {
      auto packets = enc->encode_bgra(pictures[i], i * 33333);
      EXPECT_TRUE(packets.has_value()) << packets.error();
      if (packets && i >= pictures.size() / 2) {
        for (const auto& p : *packets) bytes += p.data.size();
      }
    }
    return bytes;
  };
  const std::size_t kept = delta_bytes(std::nullopt);
  const std::size_t lowered = delta_bytes(150);
  std::printf("[bitrate] %zu bytes at 2000 kbit/s, %zu after lowering to 150\n", kept, lowered);
  // Lowering the rate from 2000 to 150 kbit/s must at least halve the bytes of the counted delta
  // frames.
  EXPECT_LT(lowered, kept / 2) << "at 2000 kbit/s " << kept << " bytes, after lowering to 150 kbit/s "
                               << lowered << " bytes";
}

// Shim calls on a null context do nothing (destroy) or return -1 (set_bitrate, encode). Creating
// at 0x0 returns null.
TEST(VpxShim, RefusesMissingOrUnusableContexts) {
  vpx_shim_destroy(nullptr);
  EXPECT_EQ(vpx_shim_set_bitrate(nullptr, 100), -1);
  std::vector<std::uint8_t> buf(i420_size(64, 48));
  EXPECT_EQ(vpx_shim_encode(nullptr, buf.data(), 64, 48, 0, 0, nullptr, nullptr), -1);
  EXPECT_EQ(vpx_shim_create(0, 0, 2000), nullptr);
  VpxShim* shim = vpx_shim_create(64, 48, 2000);
  ASSERT_NE(shim, nullptr);
  // An image of another size than configured is libvpx's error, passed on.
  EXPECT_GT(vpx_shim_encode(shim, buf.data(), 32, 24, 0, 0, nullptr, nullptr), 0);
  int calls = 0;
  // A lambda without captures converts to a plain function pointer. The user pointer carries the
  // call counter into it.
  auto count = [](const std::uint8_t*, std::size_t size, int keyframe, void* user) {
    EXPECT_GT(size, 0u);
    EXPECT_EQ(keyframe, 1);
    ++*static_cast<int*>(user);
  };
  // The first encode of a fresh context delivers exactly one packet, which is a keyframe with
  // data.
  EXPECT_EQ(vpx_shim_encode(shim, buf.data(), 64, 48, 0, 0, count, &calls), 0);
  EXPECT_EQ(calls, 1);
  vpx_shim_destroy(shim);
}

}  // namespace
}  // namespace tuvra

// The thread count is one less than the CPU count, kept between 1 and 4. For example, 0, 1 and 2
// CPUs give 1, 3 gives 2, 5 gives 4, and 64 is capped at 4.
TEST(VpxShim, ThreadsLeaveOneCpuFreeWithinOneToFour) {
  const std::pair<unsigned, unsigned> cases[] = {{0, 1}, {1, 1}, {2, 1}, {3, 2},
                                                 {4, 3}, {5, 4}, {8, 4}, {64, 4}};
  for (auto [cpus, threads] : cases)
    EXPECT_EQ(tuvra::vpx_shim_thread_count(cpus), threads) << cpus << " CPUs";
}
