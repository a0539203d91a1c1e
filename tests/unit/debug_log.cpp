#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "log/debug_log.hpp"

namespace fs = std::filesystem;

namespace {

class DebugLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tuvra-log-test-XXXXXX";
    dir_ = mkdtemp(tmpl);
    setenv("TMPDIR", dir_.c_str(), 1);
    tuvra::debug_gate.store(0);
  }
  void TearDown() override {
    tuvra::debug_gate.store(0);
    fs::remove_all(dir_);
    unsetenv("TMPDIR");
  }
  std::vector<std::string> lines() const {
    std::ifstream in(dir_ / "tuvra-debug.log");
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  fs::path dir_;
};

TEST_F(DebugLogTest, ClosedGateWritesNothingAndCreatesNoFile) {
  tuvra::debug_log("[test] hidden");
  EXPECT_FALSE(fs::exists(dir_ / "tuvra-debug.log"));
}

TEST_F(DebugLogTest, LineFormatAndLoggerRecords) {
  tuvra::install_debug_logger();
  tuvra::set_debug_logging(true);
  tuvra::debug_log("[startup] ü — ok");
  TLOG_DEBUG("tuvra_sharer::files", "chunk {} of {}", 3, 9);
  TLOG_TRACE("tuvra_sharer::files", "never written");
  tuvra::set_debug_logging(false);
  tuvra::debug_log("[test] after closing");
  EXPECT_FALSE(tuvra::get_debug_logging());

  auto l = lines();
  ASSERT_EQ(l.size(), 3u);
  std::regex stamp(R"(^\[[1-9][0-9]{12}\] (.*)$)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(l[0], m, stamp)) << l[0];
  EXPECT_EQ(m[1], "[debug-logging] runtime gate set to true");
  ASSERT_TRUE(std::regex_match(l[1], m, stamp)) << l[1];
  EXPECT_EQ(m[1], "[startup] ü — ok");
  ASSERT_TRUE(std::regex_match(l[2], m, stamp)) << l[2];
  EXPECT_EQ(m[1], "[DEBUG] tuvra_sharer::files: chunk 3 of 9");
}

TEST_F(DebugLogTest, ConcurrentLinesStayWhole) {
  tuvra::debug_gate.store(1);
  std::vector<std::thread> threads;
  const std::string filler(200, 'x');
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &filler] {
      for (int i = 0; i < 500; ++i) tuvra::debug_log("[t" + std::to_string(t) + "] " + std::to_string(i) + filler);
    });
  }
  for (auto& t : threads) t.join();
  auto l = lines();
  ASSERT_EQ(l.size(), 8u * 500u);
  std::regex line(R"(^\[\d+\] \[t(\d)\] (\d+)x{200}$)");
  std::set<std::pair<int, int>> seen;
  for (const auto& s : l) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(s, m, line)) << s.substr(0, 80);
    seen.insert({std::stoi(m[1]), std::stoi(m[2])});
  }
  EXPECT_EQ(seen.size(), 8u * 500u);
}

TEST_F(DebugLogTest, NeverWritesThroughALink) {
  auto target = dir_ / "elsewhere";
  { std::ofstream(target) << ""; }
  fs::create_symlink(target, dir_ / "tuvra-debug.log");
  tuvra::debug_gate.store(1);
  tuvra::debug_log("[test] must not land");
  EXPECT_EQ(fs::file_size(target), 0u);

  std::string opened;
  auto r = tuvra::open_debug_log([&](const std::string& p) -> std::expected<void, std::string> {
    opened = p;
    return {};
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "log path is a symlink — refusing to open it");
  EXPECT_TRUE(opened.empty());
}

TEST_F(DebugLogTest, OpenCreatesEmptyFileAndReportsOpenerFailure) {
  std::string opened;
  auto r = tuvra::open_debug_log([&](const std::string& p) -> std::expected<void, std::string> {
    opened = p;
    return {};
  });
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(opened, (dir_ / "tuvra-debug.log").string());
  EXPECT_EQ(fs::file_size(opened), 0u);
  struct stat st {};
  ASSERT_EQ(::stat(opened.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto failed = tuvra::open_debug_log(
      [](const std::string&) -> std::expected<void, std::string> { return std::unexpected("no handler"); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "open log file: no handler");
}

TEST_F(DebugLogTest, NonUtf8TempFolderIsReported) {
  auto odd = dir_ / "bad\xff";
  fs::create_directory(odd);
  setenv("TMPDIR", odd.c_str(), 1);
  auto r = tuvra::open_debug_log([](const std::string&) -> std::expected<void, std::string> { return {}; });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "log path is not valid UTF-8");
  EXPECT_TRUE(fs::exists(odd / "tuvra-debug.log"));
}

TEST_F(DebugLogTest, RelativeTmpdirFallsBackToTmp) {
  setenv("TMPDIR", "relative/dir", 1);
  EXPECT_EQ(tuvra::temp_dir(), fs::path("/tmp"));
}

}  // namespace
