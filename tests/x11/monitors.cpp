/*
 * Checks that the RandR monitors are listed in the server's order with their exact odd sizes, as
 * JSON and by index, and that each listing reads the server again. The monitors are added through
 * the test X server, and the screen's own monitor follows them.
 */
#include "media/monitors.hpp"

#include <gtest/gtest.h>

#include "support/xvfb.hpp"

namespace tuvra {
namespace {

TEST(Monitors, RandrMonitorsInServerOrderWithOddSizes) {
  test::Xvfb x({.width = 3000, .height = 1200, .depth = 24, .extra_args = {}});
  x.export_display();
  x.add_monitor("left", 1367, 769, 0, 0);
  x.add_monitor("right", 1600, 1200, 1367, 0);

  // Fields are name, index, x, y, width and height, as the JSON below shows.
  const std::vector<MonitorInfo> want = {
      {"left", 0, 0, 0, 1367, 769},
      {"right", 1, 1367, 0, 1600, 1200},
      {"screen", 2, 0, 0, 3000, 1200},  // the output's own monitor comes last on this server
  };
  EXPECT_EQ(list_monitors(), want);
  EXPECT_EQ(monitors_to_json(list_monitors())[0].dump(),
            R"({"id":0,"title":"left","x":0,"y":0,"width":1367,"height":769})");

  auto second = monitor_by_index(1);
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ(second->x, 1367);
  EXPECT_EQ(second->width, 1600u);
  auto missing = monitor_by_index(3);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "monitor index 3 not found");

  // Every call reads the server afresh.
  x.add_monitor("late", 640, 480, 100, 700);
  // Added after the other two, "late" takes index 2, where the screen's own monitor was.
  auto again = list_monitors();
  ASSERT_EQ(again.size(), 4u);
  EXPECT_EQ(again[2].name, "late");
  EXPECT_EQ(again[2].index, 2u);
}

}  // namespace
}  // namespace tuvra
