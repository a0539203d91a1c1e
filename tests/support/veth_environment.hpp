// A test program whose tests all run inside one network namespace of its own
// with a veth pair (the sharer's address on one end, the viewer's on the
// other): register it once with TUVRA_FILE_ENVIRONMENT.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "support/file_environment.hpp"
#include "support/netns.hpp"

namespace tuvra::test {

class VethNetnsEnvironment : public ::testing::Environment {
 public:
  VethNetnsEnvironment(std::string sharer_cidr, std::string viewer_cidr)
      : sharer_(std::move(sharer_cidr)), viewer_(std::move(viewer_cidr)) {}
  void SetUp() override {
    auto entered = enter_veth_netns(sharer_, viewer_);
    ASSERT_TRUE(entered) << entered.error();
  }

 private:
  std::string sharer_, viewer_;
};

}  // namespace tuvra::test
