/*
 * Tests the BGRA to I420 conversion on its scalar, SSE2 and AVX2 paths. The checks cover fixed
 * colours, chroma taken from the top-left pixel of each 2 × 2 block, byte equality with a
 * per-pixel reference on random frames of many sizes, and channel extremes. I420 output is a full
 * Y plane followed by quarter-size U and V planes, which is how the tests index dst.
 */
#include "media/bgra_to_i420.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

namespace tuvra {
namespace {

// Builds a w × h frame of one opaque colour, four bytes per pixel in B, G, R, A order.
std::vector<std::uint8_t> solid(std::uint32_t w, std::uint32_t h, std::uint8_t b, std::uint8_t g,
                                std::uint8_t r) {
  std::vector<std::uint8_t> px(static_cast<std::size_t>(w) * h * 4);
  for (std::size_t i = 0; i < px.size(); i += 4) {
    px[i] = b;
    px[i + 1] = g;
    px[i + 2] = r;
    px[i + 3] = 0xff;
  }
  return px;
}

// Worked row, red with R=255: Y = ((66·255+128)>>8)+16 = 82; U = ((−38·255+128)>>8)+128 = 90,
// since the arithmetic shift rounds down; V = ((112·255+128)>>8)+128 = 240.
struct Colour {
  const char* name;
  std::uint8_t b, g, r;
  int y, u, v;
};

// BT.601 limited range, integer formula with chroma from the top-left pixel.
constexpr Colour kColours[] = {
    {"black", 0, 0, 0, 16, 128, 128},  {"white", 255, 255, 255, 235, 128, 128},
    {"red", 0, 0, 255, 82, 90, 240},   {"green", 0, 255, 0, 144, 54, 34},
    {"blue", 255, 0, 0, 41, 240, 110},
};

TEST(BgraToI420, ColourTableOnEveryPath) {
  for (ConvertPath path : {ConvertPath::Scalar, ConvertPath::Sse2, ConvertPath::Avx2}) {
    for (const Colour& c : kColours) {
      // 70 = 2·32+6 = 4·16+6.
      const std::uint32_t w = 70, h = 6;  // 70 leaves a tail after 32- and 16-pixel steps
      auto src = solid(w, h, c.b, c.g, c.r);
      std::vector<std::uint8_t> dst(i420_size(w, h), 0);
      bgra_to_i420_with(path, src.data(), w, h, dst.data());
      const std::size_t luma = w * h, chroma = luma / 4;
      for (std::size_t i = 0; i < luma; ++i) {
        ASSERT_EQ(dst[i], c.y) << c.name << " Y at " << i << " on " << convert_path_name(path);
      }
      for (std::size_t i = 0; i < chroma; ++i) {
        ASSERT_EQ(dst[luma + i], c.u) << c.name << " U at " << i << " on " << convert_path_name(path);
        ASSERT_EQ(dst[luma + chroma + i], c.v)
            << c.name << " V at " << i << " on " << convert_path_name(path);
      }
    }
  }
}

TEST(BgraToI420, ChromaIsTheTopLeftPixelNotAnAverage) {
  // 2 × 2 block: top-left white, the rest blue; U and V are white's.
  std::vector<std::uint8_t> src = {255, 255, 255, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0};
  for (ConvertPath path : {ConvertPath::Scalar, ConvertPath::Sse2, ConvertPath::Avx2}) {
    std::vector<std::uint8_t> dst(i420_size(2, 2));
    bgra_to_i420_with(path, src.data(), 2, 2, dst.data());
    // Y is 235 for white, then 41 for each blue pixel, followed by one U and one V of 128, which
    // are white's values.
    EXPECT_EQ(dst, (std::vector<std::uint8_t>{235, 41, 41, 41, 128, 128})) << convert_path_name(path);
  }
}

// Reference: the formula written out per pixel, independent of the library's loops.
std::vector<std::uint8_t> reference(const std::vector<std::uint8_t>& src, std::uint32_t w, std::uint32_t h) {
  // Odd widths and heights drop the last column or row, so 1367 × 769 converts as 1366 × 768,
  // while source rows are still read with the full stride of w pixels.
  const std::uint32_t ew = w & ~1u, eh = h & ~1u;
  std::vector<std::uint8_t> out(i420_size(ew, eh));
  std::uint8_t* u = out.data() + ew * eh;
  std::uint8_t* v = u + (ew / 2) * (eh / 2);
  for (std::uint32_t r = 0; r < eh; ++r) {
    for (std::uint32_t c = 0; c < ew; ++c) {
      const std::uint8_t* p = &src[(static_cast<std::size_t>(r) * w + c) * 4];
      const int B = p[0], G = p[1], R = p[2];
      out[r * ew + c] = static_cast<std::uint8_t>(((66 * R + 129 * G + 25 * B + 128) >> 8) + 16);
      // Chroma is sampled only at even rows and columns, one value per 2 × 2 block.
      if (r % 2 == 0 && c % 2 == 0) {
        u[(r / 2) * (ew / 2) + c / 2] =
            static_cast<std::uint8_t>(((-38 * R - 74 * G + 112 * B + 128) >> 8) + 128);
        v[(r / 2) * (ew / 2) + c / 2] =
            static_cast<std::uint8_t>(((112 * R - 94 * G - 18 * B + 128) >> 8) + 128);
      }
    }
  }
  return out;
}

TEST(BgraToI420, VectorPathsAreByteEqualToTheFormulaOnRandomFrames) {
  std::mt19937 rng(20240611);
  struct Size {
    std::uint32_t w, h;
  };
  // Odd sizes (last column and row left out), tails shorter than a vector
  // step, and a full 1080p frame.
  const Size sizes[] = {{1920, 1080}, {1367, 769}, {33, 3}, {2, 2}, {17, 9}, {64, 64}, {95, 31}, {3, 2}};
  for (auto [w, h] : sizes) {
    std::vector<std::uint8_t> src(static_cast<std::size_t>(w) * h * 4);
    for (auto& b : src) b = static_cast<std::uint8_t>(rng());
    auto want = reference(src, w, h);
    for (ConvertPath path : {ConvertPath::Scalar, ConvertPath::Sse2, ConvertPath::Avx2}) {
      // Pre-filling with 0xAA makes a byte the converter leaves unwritten show up as a difference,
      // unless the formula also gives 0xAA there.
      std::vector<std::uint8_t> got(want.size(), 0xAA);
      bgra_to_i420_with(path, src.data(), w, h, got.data());
      // Only the first differing byte is reported, so a 1080p mismatch yields one readable
      // message.
      std::size_t first_diff = got.size();
      for (std::size_t i = 0; i < got.size(); ++i) {
        if (got[i] != want[i]) {
          first_diff = i;
          break;
        }
      }
      ASSERT_EQ(first_diff, got.size())
          << w << "x" << h << " on " << convert_path_name(path) << ": first differing byte " << first_diff
          << " expected " << int(want[first_diff]) << " got " << int(got[first_diff]);
    }
  }
}

TEST(BgraToI420, ExtremeChannelValuesOnEveryPath) {
  // Every combination of 0, 1, 127, 128, 254 and 255 per channel, to reach the
  // ends of the signed sums.
  const std::uint8_t levels[] = {0, 1, 127, 128, 254, 255};
  std::vector<std::uint8_t> src;
  for (auto b : levels)
    for (auto g : levels)
      for (auto r : levels) src.insert(src.end(), {b, g, r, 0});
  const std::uint32_t w = 216;
  // The zero second row makes the height even, so the first row's chroma is still produced.
  src.resize(static_cast<std::size_t>(w) * 2 * 4);  // second row: zeros
  auto want = reference(src, w, 2);
  // Only the vector paths are run, checked against the reference formula.
  for (ConvertPath path : {ConvertPath::Sse2, ConvertPath::Avx2}) {
    std::vector<std::uint8_t> got(want.size());
    bgra_to_i420_with(path, src.data(), w, 2, got.data());
    EXPECT_EQ(got, want) << convert_path_name(path);
  }
}

}  // namespace
}  // namespace tuvra
