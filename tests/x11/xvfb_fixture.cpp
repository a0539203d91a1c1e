/*
 * Checks that the Xvfb fixture starts a server answering xdpyinfo and that monitors added through
 * it appear in xrandr.
 */
#include <gtest/gtest.h>

#include "support/xvfb.hpp"

TEST(XvfbFixture, StartsPrivateServerWithRandrMonitors) {
  tuvra::test::Xvfb x({.width = 3000, .height = 1200, .depth = 24, .extra_args = {}});
  EXPECT_EQ(x.run("xdpyinfo >/dev/null"), 0);
  x.add_monitor("left", 1367, 769, 0, 0);
  x.add_monitor("right", 1600, 1200, 1367, 0);
  // Matches each monitor's listed size and offset.
  EXPECT_EQ(x.run("xrandr --listactivemonitors | grep -q '1367/.*x769/.*+0+0'"), 0);
  EXPECT_EQ(x.run("xrandr --listactivemonitors | grep -q '1600/.*x1200/.*+1367+0'"), 0);
}
