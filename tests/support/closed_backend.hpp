// The backend address points at a closed loopback port, so a start gets no
// TURN credentials and its peer has no ICE servers. Include this header once
// in the program's test file; set before any test runs.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/file_environment.hpp"

namespace tuvra::test {

class ClosedBackendEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    ::setenv("TUVRA_BACKEND_WS", "ws://127.0.0.1:9/signal", 1);
    ::setenv("TUVRA_ALLOW_INSECURE", "1", 1);
  }
};

namespace {
const auto* const kClosedBackend = TUVRA_FILE_ENVIRONMENT(new ClosedBackendEnvironment);
}  // namespace

}  // namespace tuvra::test
