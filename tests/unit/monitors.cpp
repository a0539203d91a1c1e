/*
 * Checks monitor handling when no X display can be opened: with DISPLAY unset, naming a display
 * that is not running, or malformed. In each case the listing falls back to one 1920×1080 primary
 * entry, while enumeration and lookup by index fail with an error about opening the X display. It
 * also checks that capture does not use a portal.
 */
#include "media/monitors.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/scoped_env.hpp"

namespace tuvra {
namespace {

TEST(Monitors, WithoutADisplayThePageGetsTheFallbackEntry) {
  test::ScopedEnv env("DISPLAY", std::nullopt);
  const std::optional<std::string> displays[] = {std::nullopt, ":93517", "not a display"};
  for (const auto& display : displays) {
    env.set(display);
    EXPECT_EQ(monitors_to_json(list_monitors()).dump(),
              R"([{"id":0,"title":"Primary Display","x":0,"y":0,"width":1920,"height":1080}])")
        << "DISPLAY=" << display.value_or("(unset)");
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
