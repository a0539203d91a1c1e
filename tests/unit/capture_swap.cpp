/*
 * Tests the red–blue swap that turns RGBA bytes into BGRA in place, and the range checks a screen
 * grab makes before it opens.
 */
#include <gtest/gtest.h>

#include <vector>

#include "media/x11_capture.hpp"
#include "platform/x11_screen.hpp"

namespace tuvra {
namespace {

TEST(CaptureSwap, RgbaBecomesBgraAndARemainderStays) {
  struct Case {
    std::vector<std::uint8_t> in, out;
  };
  const Case cases[] = {
      {{}, {}},
      {{1, 2, 3}, {1, 2, 3}},
      {{1, 2, 3, 4}, {3, 2, 1, 4}},
      {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, {3, 2, 1, 4, 7, 6, 5, 8, 9, 10}},
      {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, {3, 2, 1, 4, 7, 6, 5, 8, 9, 10, 11}},
  };
  // Each whole four-byte group swaps bytes 0 and 2, and one to three trailing bytes are left as
  // they are; ten bytes swap two pixels and keep 9 and 10.
  for (auto c : cases) {
    auto bytes = c.in;
    swap_red_blue(bytes);
    EXPECT_EQ(bytes, c.out) << c.in.size() << " bytes";
  }
}

// The workers size their frames from a grab's rectangle without a check of
// their own: only rectangles the X protocol can carry (16-bit sides) open.
TEST(CaptureGrab, RectanglesBeyondTheProtocolNeverOpen) {
  struct Case {
    std::int32_t x, y;
    std::uint32_t width, height;
  };
  // Sides of zero or of 0x10000 and more, an x of 0x8000 and a y of −0x8001 are all refused with
  // the same range error.
  const Case cases[] = {
      {0, 0, 0x10000, 1}, {0, 0, 1, 0x10000},    {0, 0, 0xFFFFFFFF, 0xFFFFFFFF}, {0, 0, 0, 600},
      {0, 0, 800, 0},     {0x8000, 0, 800, 600}, {0, -0x8001, 800, 600},
  };
  for (auto method : {platform::ScreenGrab::Method::SharedMemory, platform::ScreenGrab::Method::GetImage}) {
    for (const auto& c : cases) {
      auto grab = platform::ScreenGrab::open(method, c.x, c.y, c.width, c.height);
      ASSERT_FALSE(grab.has_value()) << c.width << "x" << c.height << " @ " << c.x << "," << c.y;
      EXPECT_NE(grab.error().find("outside the X protocol's range"), std::string::npos) << grab.error();
    }
  }
}

}  // namespace
}  // namespace tuvra
