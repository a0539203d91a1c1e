// Process-wide set-up for the tests of one file. All test files of a label
// are linked into one program, and CTest runs each file's tests in a process
// of their own (tests/support/programs/test_main.cpp); set-up that changes the
// process (a network namespace entered, a root trusted through SSL_CERT_FILE,
// a private X server's DISPLAY) must happen only in the process that runs the
// file it belongs to. Register it at namespace scope of the test file:
//     const auto* const kRoot = TUVRA_FILE_ENVIRONMENT(new tuvra::test::TrustedRoot);
// A header may register for the file that includes it, too: __BASE_FILE__
// names the file being compiled, whatever header the macro stands in.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>

#define TUVRA_FILE_ENVIRONMENT(environment) ::tuvra::test::add_file_environment(__BASE_FILE__, (environment))

namespace tuvra::test {

// The source files of the tests this process runs; known once the tests
// have been selected, that is from the first environment's SetUp on.
inline std::set<std::string> files_of_selected_tests() {
  std::set<std::string> files;
  const auto* unit = ::testing::UnitTest::GetInstance();
  for (int s = 0; s < unit->total_test_suite_count(); ++s) {
    const auto* suite = unit->GetTestSuite(s);
    for (int t = 0; t < suite->total_test_count(); ++t) {
      const auto* info = suite->GetTestInfo(t);
      if (info->should_run()) files.insert(info->file());
    }
  }
  return files;
}

// Sets the wrapped environment up and down only in a process that runs
// tests of `file`.
class FileEnvironment : public ::testing::Environment {
 public:
  FileEnvironment(std::string file, ::testing::Environment* wrapped)
      : file_(std::move(file)), wrapped_(wrapped) {}
  void SetUp() override {
    active_ = files_of_selected_tests().contains(file_);
    if (active_) wrapped_->SetUp();
  }
  void TearDown() override {
    if (active_) wrapped_->TearDown();
  }

 private:
  std::string file_;
  std::unique_ptr<::testing::Environment> wrapped_;
  bool active_ = false;
};

// Registers `environment` for the tests of `file`; answers `environment`.
template <class E>
E* add_file_environment(const char* file, E* environment) {
  ::testing::AddGlobalTestEnvironment(new FileEnvironment(file, environment));
  return environment;
}

}  // namespace tuvra::test
