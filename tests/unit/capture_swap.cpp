#include <gtest/gtest.h>

#include <vector>

#include "media/x11_capture.hpp"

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
  for (auto c : cases) {
    auto bytes = c.in;
    swap_red_blue(bytes);
    EXPECT_EQ(bytes, c.out) << c.in.size() << " bytes";
  }
}

}  // namespace
}  // namespace tuvra
