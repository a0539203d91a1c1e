#include <gtest/gtest.h>

#include <cstdlib>

#include "media/capture.hpp"

namespace tuvra {
namespace {

TEST(Monitors, WithoutADisplayThePageGetsTheFallbackEntry) {
  const char* displays[] = {nullptr, ":93517", "not a display"};
  for (const char* display : displays) {
    if (display) {
      ::setenv("DISPLAY", display, 1);
    } else {
      ::unsetenv("DISPLAY");
    }
    EXPECT_EQ(monitors_to_json(list_monitors()).dump(),
              R"([{"id":0,"title":"Primary Display","x":0,"y":0,"width":1920,"height":1080}])")
        << "DISPLAY=" << (display ? display : "(unset)");
    auto enumerated = enumerate_monitors();
    EXPECT_FALSE(enumerated.has_value());
    auto handle = monitor_by_index(0);
    ASSERT_FALSE(handle.has_value());
    EXPECT_NE(handle.error().find("cannot open X display"), std::string::npos) << handle.error();
  }
}

TEST(Monitors, NoPortalPicksTheMonitor) { EXPECT_FALSE(capture_backend_uses_portal()); }

}  // namespace
}  // namespace tuvra
