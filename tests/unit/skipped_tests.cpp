// How a test program accounts for skipped tests (support/programs/test_main.cpp):
// it runs this file's disabled cases in a process of their own, as CTest runs
// a file, and reads its exit status, its output and the report it writes.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"
#include "support/whole_file.hpp"

namespace {

namespace fs = std::filesystem;

// Run only by the test below.
TEST(DISABLED_SkipCases, Skips) { GTEST_SKIP() << "the reason given"; }
TEST(DISABLED_SkipCases, Passes) { SUCCEED(); }
TEST(DISABLED_SkipCases, Fails) { ADD_FAILURE() << "a failure"; }

struct ProgramRun {
  int status = -1;
  std::string output;
  std::string report;  // empty when the program wrote none
};

ProgramRun run_cases(const std::vector<std::string>& cases) {
  tuvra::test::TempDir dir("tuvra-skips");
  const fs::path report = dir.path() / "reports" / "unit.skipped_tests.txt";
  const fs::path output = dir.path() / "output.txt";
  // A report left from an earlier run must not outlive a run without skips.
  fs::create_directories(report.parent_path());
  tuvra::test::write_file(report, "left from an earlier run\n");
  std::string filter;
  for (const auto& name : cases) filter += (filter.empty() ? "" : ":") + ("DISABLED_SkipCases." + name);
  const std::string command = "TUVRA_SKIP_REPORT=" + report.string() + " " +
                              fs::read_symlink("/proc/self/exe").string() +
                              " --file=skipped_tests --gtest_also_run_disabled_tests --gtest_color=no"
                              " --gtest_filter=" +
                              filter + " >" + output.string() + " 2>&1";
  ProgramRun run;
  const int waited = std::system(command.c_str());
  if (WIFEXITED(waited)) run.status = WEXITSTATUS(waited);
  run.output = tuvra::test::read_file(output);
  if (fs::exists(report)) run.report = tuvra::test::read_file(report);
  return run;
}

TEST(SkippedTests, AreListedWithTheirReasonsAndOnlyAWhollySkippedRunEndsAsSkipped) {
  constexpr const char* kSkipLine = "  DISABLED_SkipCases.Skips: the reason given\n";
  struct Case {
    std::vector<std::string> cases;
    int status;
    std::string report;
  };
  const Case cases[] = {
      {{"Skips"}, 77, std::string("1 of 1 tests skipped:\n") + kSkipLine},
      {{"Skips", "Passes"}, 0, std::string("1 of 2 tests skipped:\n") + kSkipLine},
      {{"Passes"}, 0, ""},
      // A failure is never hidden as a skip.
      {{"Skips", "Fails"}, 1, std::string("1 of 2 tests skipped:\n") + kSkipLine},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.cases));
    const ProgramRun run = run_cases(c.cases);
    EXPECT_EQ(run.status, c.status) << run.output;
    EXPECT_EQ(run.report, c.report);
    if (c.report.empty()) {
      EXPECT_EQ(run.output.find("skipped:"), std::string::npos) << run.output;
    } else {
      EXPECT_NE(run.output.find(c.report), std::string::npos) << run.output;
    }
  }
}

}  // namespace
