// The entry point of the test programs: one program per label holds the tests
// of every file of that label, so the large libraries are linked once per
// label. The tests of a file were written for a process of their own, and
// CTest runs them so, one file per process:
//     tests_net --file=signaling_client [--gtest_filter=...]
// A process that would run tests of two files stops before any set-up.
// Skipped tests are listed with their reasons at the end of the output; a
// process whose every test skipped ends with kAllSkipped, which CTest reports
// as not run (SKIP_RETURN_CODE, cmake/tests.cmake).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "support/file_environment.hpp"

namespace {

constexpr std::string_view kFileFlag = "--file=";

bool defined_in(const testing::TestInfo& info, std::string_view file_name) {
  std::string_view path = info.file();
  std::string wanted = "/" + std::string(file_name) + ".cpp";
  return path.ends_with(wanted) || path == wanted.substr(1);
}

// Every test of the file, by its full name.
std::string filter_for(std::string_view file_name) {
  std::string filter;
  const auto* unit = testing::UnitTest::GetInstance();
  for (int s = 0; s < unit->total_test_suite_count(); ++s) {
    const auto* suite = unit->GetTestSuite(s);
    for (int t = 0; t < suite->total_test_count(); ++t) {
      const auto* info = suite->GetTestInfo(t);
      if (!defined_in(*info, file_name)) continue;
      if (!filter.empty()) filter += ':';
      filter += std::string(info->test_suite_name()) + "." + info->name();
    }
  }
  return filter;
}

// Checks the selection after the filter and before the first set-up.
class OneFileAtATime : public testing::EmptyTestEventListener {
 public:
  explicit OneFileAtATime(std::optional<std::string> file_name) : file_name_(std::move(file_name)) {}
  void OnTestProgramStart(const testing::UnitTest&) override {
    auto files = tuvra::test::files_of_selected_tests();
    bool other = false;
    if (file_name_) {
      for (const auto& f : files) other = other || !f.ends_with("/" + *file_name_ + ".cpp");
    }
    if (files.size() <= 1 && !other) return;
    std::fprintf(stderr, "These tests come from more than %s:\n",
                 file_name_ ? "the file asked for" : "one file");
    for (const auto& f : files) std::fprintf(stderr, "  %s\n", f.c_str());
    std::fprintf(stderr,
                 "Each file's tests run in a process of their own: choose one with --file=<name>, or with a "
                 "--gtest_filter that stays within one file.\n");
    std::exit(2);
  }

 private:
  std::optional<std::string> file_name_;
};

// The SKIP_RETURN_CODE of every test in cmake/tests.cmake.
constexpr int kAllSkipped = 77;

// Where CTest's run wants the list of skipped tests written, for ./dev to show:
// CTest shows nothing of a passing test's output, and a file with some tests
// skipped passes.
constexpr const char* kReportVariable = "TUVRA_SKIP_REPORT";

std::string reasons(const testing::TestResult& result) {
  std::string text;
  for (int i = 0; i < result.total_part_count(); ++i) {
    const auto& part = result.GetTestPartResult(i);
    if (!part.skipped() || part.message()[0] == '\0') continue;
    if (!text.empty()) text += "; ";
    text += part.message();
  }
  return text.empty() ? "no reason given" : text;
}

class SkipReport : public testing::EmptyTestEventListener {
 public:
  void OnTestProgramEnd(const testing::UnitTest& unit) override {
    std::string lines;
    int skipped = unit.skipped_test_count();
    // A skip in a file's set-up runs none of its tests.
    const bool setup_skipped = unit.ad_hoc_test_result().Skipped();
    if (setup_skipped) {
      skipped = unit.test_to_run_count();
      lines += "  every test, at the set-up: " + reasons(unit.ad_hoc_test_result()) + "\n";
    }
    for (int s = 0; s < unit.total_test_suite_count(); ++s) {
      const auto* suite = unit.GetTestSuite(s);
      for (int t = 0; t < suite->total_test_count(); ++t) {
        const auto* info = suite->GetTestInfo(t);
        if (!info->should_run() || !info->result()->Skipped()) continue;
        lines += "  " + std::string(info->test_suite_name()) + "." + info->name() + ": " +
                 reasons(*info->result()) + "\n";
      }
    }
    all_skipped_ = skipped > 0 && skipped == unit.test_to_run_count() && !unit.Failed();
    const char* report = std::getenv(kReportVariable);
    if (skipped == 0) {
      std::error_code ignored;
      if (report) std::filesystem::remove(report, ignored);
      return;
    }
    const std::string text = std::to_string(skipped) + " of " + std::to_string(unit.test_to_run_count()) +
                             " tests skipped:\n" + lines;
    std::printf("%s", text.c_str());
    std::fflush(stdout);
    if (report) {
      std::filesystem::path path(report);
      std::error_code ignored;
      std::filesystem::create_directories(path.parent_path(), ignored);
      std::ofstream(path) << text;
    }
  }
  bool all_skipped() const { return all_skipped_; }

 private:
  bool all_skipped_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  std::optional<std::string> file_name;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.starts_with(kFileFlag)) {
      file_name = std::string(arg.substr(kFileFlag.size()));
    } else {
      std::fprintf(stderr, "unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  if (file_name) {
    std::string filter = filter_for(*file_name);
    if (filter.empty()) {
      std::fprintf(stderr, "no tests in a file %s.cpp\n", file_name->c_str());
      return 1;
    }
    if (GTEST_FLAG_GET(filter) == "*") GTEST_FLAG_SET(filter, filter);
  }
  testing::UnitTest::GetInstance()->listeners().Append(new OneFileAtATime(file_name));
  auto* skips = new SkipReport;
  testing::UnitTest::GetInstance()->listeners().Append(skips);
  const int status = RUN_ALL_TESTS();
  return status == 0 && skips->all_skipped() ? kAllSkipped : status;
}
