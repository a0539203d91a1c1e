// A test program whose every test runs inside one network namespace of its
// own: include this header once in the program's test file. The namespace is
// entered before any test (and so before any runtime or backend thread) starts.
#pragma once

#include <gtest/gtest.h>

#include "support/file_environment.hpp"
#include "support/netns.hpp"

namespace tuvra::test {

class PrivateNetnsEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    auto entered = enter_private_netns();
    ASSERT_TRUE(entered) << entered.error();
  }
};

// One registration for each file that includes this header.
namespace {
const auto* const kPrivateNetns = TUVRA_FILE_ENVIRONMENT(new PrivateNetnsEnvironment);
}  // namespace

}  // namespace tuvra::test
