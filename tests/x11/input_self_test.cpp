#include <gtest/gtest.h>

#include "input/controller.hpp"
#include "input/self_test.hpp"
#include "support/x11_probe.hpp"
#include "support/xvfb.hpp"

namespace {

TEST(InputSelfTest, TypesU1AndLeavesNothingHeld) {
  tuvra::test::Xvfb xvfb;
  xvfb.export_display();
  // No helper answers here, so the keys are injected on this display.
  tuvra::set_input_controller_defaults(
      {.engine_factory = {}, .helper = {.socket_path = "/nonexistent/girdi"}});
  tuvra::test::ProbeWindow probe(xvfb.display());
  tuvra::run_input_self_test({.delay = std::chrono::milliseconds(0)});
  EXPECT_EQ(probe.wait_for_text(2), "u1");
  EXPECT_EQ(probe.keys_down(), std::vector<int>{});
}

}  // namespace
