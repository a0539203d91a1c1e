// A test root certificate that the program trusts through SSL_CERT_FILE. The
// process's TLS configuration is built once, so the root must be in place
// before the first connection of the test executable: register the
// environment at namespace scope,
//     const auto* const kRoot = TUVRA_FILE_ENVIRONMENT(new tuvra::test::TrustedRoot);
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>

#include "support/debug_log_capture.hpp"
#include "support/file_environment.hpp"
#include "support/test_ca.hpp"

namespace tuvra::test {

class TrustedRoot : public ::testing::Environment {
 public:
  void SetUp() override {
    char dir[] = "/tmp/tuvra-tls-test-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    ca = std::make_unique<TestCa>("Tuvra Trusted Test Root");
    setenv("SSL_CERT_FILE", ca->write_pem(dir_ / "roots.pem").c_str(), 1);
    unsetenv("SSL_CERT_DIR");
    log = std::make_unique<DebugLogCapture>();
  }
  void TearDown() override {
    log.reset();
    std::filesystem::remove_all(dir_);
  }
  static inline std::unique_ptr<TestCa> ca;
  static inline std::unique_ptr<DebugLogCapture> log;

 private:
  std::filesystem::path dir_;
};

}  // namespace tuvra::test
