/*
 * Tests the debug log kept at $TMPDIR/tuvra-debug.log. Writes pass only while the runtime gate is
 * open, each line is "[stamp] message" with control characters escaped, concurrent writes stay
 * whole, and a link, FIFO or directory at the path is never written through. open_debug_log
 * creates the file with mode 0600, hands its path to an opener callback and reports failures
 * behind a fixed prefix. The fixture points TMPDIR at a fresh temp folder and closes the gate
 * before and after each test.
 */
#include "log/debug_log.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "input/wire.hpp"
#include "support/temp_dir.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

class DebugLogTest : public ::testing::Test {
 protected:
  // TMPDIR is set per test so the log's path resolves inside this test's folder.
  void SetUp() override {
    setenv("TMPDIR", dir_.c_str(), 1);
    tuvra::debug_gate.store(0);
  }
  void TearDown() override {
    tuvra::debug_gate.store(0);
    unsetenv("TMPDIR");
  }
  std::vector<std::string> lines() const {
    std::ifstream in(dir_ / "tuvra-debug.log");
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  tuvra::test::TempDir temp_{"tuvra-log-test"};
  // temp_ is declared first, so the folder already exists when this member is initialised.
  fs::path dir_ = temp_.path();
};

TEST_F(DebugLogTest, ClosedGateWritesNothingAndCreatesNoFile) {
  tuvra::debug_log("[test] hidden");
  EXPECT_FALSE(fs::exists(dir_ / "tuvra-debug.log"));
}

TEST_F(DebugLogTest, LineFormatAndLoggerRecords) {
  tuvra::install_debug_logger();
  // Opening the gate logs a line of its own, so three lines appear: that one, the startup line and
  // the DEBUG record. The TRACE record and the line written after closing are dropped.
  tuvra::set_debug_logging(true);
  tuvra::debug_log("[startup] ü — ok");
  TLOG_DEBUG("tuvra_sharer::files", "chunk {} of {}", 3, 9);
  TLOG_TRACE("tuvra_sharer::files", "never written");
  tuvra::set_debug_logging(false);
  tuvra::debug_log("[test] after closing");
  EXPECT_FALSE(tuvra::get_debug_logging());

  auto l = lines();
  ASSERT_EQ(l.size(), 3u);
  // Each line starts with a bracketed thirteen-digit number with no leading zero.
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
  // Eight threads write 500 lines of over 200 bytes each. Every line must match whole and every
  // (thread, index) pair must appear once, so no line was interleaved or lost.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &filler] {
      for (int i = 0; i < 500; ++i)
        tuvra::debug_log("[t" + std::to_string(t) + "] " + std::to_string(i) + filler);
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
  // A symlink at the log path must be refused both when writing and when opening for the opener.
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
  // Only the owner may read and write the file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto failed = tuvra::open_debug_log(
      [](const std::string&) -> std::expected<void, std::string> { return std::unexpected("no handler"); });
  ASSERT_FALSE(failed);
  // An opener's error is passed on behind "open log file: ".
  EXPECT_EQ(failed.error(), "open log file: no handler");
}

TEST_F(DebugLogTest, NonUtf8TempFolderIsReported) {
  auto odd = dir_ / "bad\xff";
  fs::create_directory(odd);
  setenv("TMPDIR", odd.c_str(), 1);
  auto r = tuvra::open_debug_log([](const std::string&) -> std::expected<void, std::string> { return {}; });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "log path is not valid UTF-8");
  // The file is created before the UTF-8 check fails, so it exists even though the open is
  // refused.
  EXPECT_TRUE(fs::exists(odd / "tuvra-debug.log"));
}

TEST_F(DebugLogTest, OutsideTextCannotStartALine) {
  tuvra::install_debug_logger();
  tuvra::debug_gate.store(1);
  // Outside text as it reaches the log: a viewer's channel label, a backend
  // close reason, a file name, and the input reader's error that quotes an
  // unknown kind.
  auto unknown_kind = tuvra::parse_input_event(R"({"kind":"a\n[1] [startup] forged"})");
  ASSERT_FALSE(unknown_kind);
  TLOG_WARN("tuvra_sharer::webrtc_peer", "input channel: failed to parse event: {}", unknown_kind.error());
  const struct {
    std::string message;
    std::string written;
  } cases[] = {
      {"[test] label in\n[1] [startup] forged", "[test] label in\\n[1] [startup] forged"},
      {"[test] reason\r\nnext", "[test] reason\\r\\nnext"},
      {"[test] name\u2028sep\u2029para", "[test] name\\u{2028}sep\\u{2029}para"},
      {"[test] tab\tesc\x1b[2Kdel\x7fnel\u0085end", "[test] tab\\tesc\\u{1b}[2Kdel\\u{7f}nel\\u{85}end"},
      {"[test] ü — … stays", "[test] ü — … stays"},
  };
  for (const auto& c : cases) tuvra::debug_log(c.message);

  auto l = lines();
  ASSERT_EQ(l.size(), 1 + std::size(cases)) << "a message broke into several lines";
  std::regex stamp(R"(^\[[0-9]+\] (.*)$)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(l[0], m, stamp)) << l[0];
  EXPECT_EQ(m[1], "[WARN] tuvra_sharer::webrtc_peer: input channel: failed to parse event: " +
                      std::string(unknown_kind.error()).replace(unknown_kind.error().find('\n'), 1, "\\n"));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    ASSERT_TRUE(std::regex_match(l[i + 1], m, stamp)) << l[i + 1];
    EXPECT_EQ(m[1], cases[i].written);
  }
}

TEST_F(DebugLogTest, AFifoAtTheLogPathIsRefusedWithoutWaiting) {
  auto path = dir_ / "tuvra-debug.log";
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  tuvra::debug_gate.store(1);
  std::string opened;
  // Opening a FIFO for writing with no reader blocks, so the calls run on another thread and the
  // test can notice a hang instead of hanging itself.
  auto calls = std::async(std::launch::async, [&] {
    tuvra::debug_log("[test] into a fifo without a reader");
    return tuvra::open_debug_log([&](const std::string& p) -> std::expected<void, std::string> {
      opened = p;
      return {};
    });
  });
  if (calls.wait_for(10s) != std::future_status::ready) {
    // Let the stuck open go on, so the test can end and report.
    int reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
    calls.wait();
    if (reader >= 0) ::close(reader);
    FAIL() << "the log blocked on a FIFO at its path";
  }
  auto refused = calls.get();
  ASSERT_FALSE(refused) << "a FIFO was handed to the opener";
  // A FIFO gets the same refusal text as a directory at the path.
  EXPECT_EQ(refused.error(), "create log file: Operation not permitted");
  EXPECT_TRUE(opened.empty());

  // With a reader waiting, the FIFO opens at once, and still gets nothing.
  int reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  tuvra::debug_log("[test] into a fifo with a reader");
  char buf[64];
  // End of file (the writer came and went) or nothing yet: no bytes either way.
  EXPECT_LE(::read(reader, buf, sizeof buf), 0) << "a line went into the FIFO";
  ::close(reader);
}

TEST_F(DebugLogTest, AnExistingLogOfAnotherKindIsNotOpened) {
  auto path = dir_ / "tuvra-debug.log";
  fs::create_directory(path);
  bool called = false;
  auto r = tuvra::open_debug_log([&](const std::string&) -> std::expected<void, std::string> {
    called = true;
    return {};
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "create log file: Operation not permitted");
  EXPECT_FALSE(called);
}

TEST_F(DebugLogTest, RelativeTmpdirFallsBackToTmp) {
  setenv("TMPDIR", "relative/dir", 1);
  // A relative TMPDIR is not used, and /tmp takes its place.
  EXPECT_EQ(tuvra::temp_dir(), fs::path("/tmp"));
}

}  // namespace
