// A test root certificate that the program trusts through SSL_CERT_FILE. The
// process's TLS configuration is built once, so the root must be in place
// before the first connection of the test executable: register the
// environment at namespace scope,
//     const auto* const kRoot = TUVRA_FILE_ENVIRONMENT(new tuvra::test::TrustedRoot);
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <optional>
#include <utility>

#include "support/debug_log_capture.hpp"
#include "support/file_environment.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

namespace tuvra::test {

class TrustedRoot : public ::testing::Environment {
 public:
  void SetUp() override {
    auto made = TempDir::make("tuvra-tls-test");
    ASSERT_TRUE(made.has_value()) << made.error();
    dir_.emplace(std::move(*made));
    ca = std::make_unique<TestCa>("Tuvra Trusted Test Root");
    setenv("SSL_CERT_FILE", ca->write_pem(dir_->path() / "roots.pem").c_str(), 1);
    unsetenv("SSL_CERT_DIR");
    log = std::make_unique<DebugLogCapture>();
  }
  void TearDown() override {
    log.reset();
    dir_.reset();
  }
  static inline std::unique_ptr<TestCa> ca;
  static inline std::unique_ptr<DebugLogCapture> log;

 private:
  std::optional<TempDir> dir_;
};

}  // namespace tuvra::test
