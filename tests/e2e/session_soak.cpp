// ctest-timeout: 900
// The short form of the session soak (bench/soak.cpp runs 200): 20 whole
// ad-hoc sessions in this process with a real browser as the viewer, the
// second and fourth block of five with busy processes on all CPUs but two,
// every kind of end the page knows, and the crossings between sessions and
// between a session and the person (a start right behind a slow teardown, a
// switch while paused, a switch during the stop, a picker left open across
// a session's end), each session's input, pause, files and video checked.
// Faults that show only now and then, and only over many sessions or under
// load, are caught here or not at all.
// TUVRA_SOAK_SEED repeats a run's choices (its seed is printed).
#include "support/session_soak.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include <cstdlib>
#include <iostream>
#include <random>

#include "media/vpx_shim.hpp"
#include "support/debug_log_capture.hpp"

namespace tuvra {
namespace {

std::uint32_t seed() {
  if (const char* s = std::getenv("TUVRA_SOAK_SEED"))
    return static_cast<std::uint32_t>(std::strtoul(s, nullptr, 10));
  return std::random_device{}();
}

TEST(SessionSoak, TwentySessionsHalfUnderLoadEachStartAndEndCleanly) {
  auto rig = test::SoakRig::create(1280, 720);
  ASSERT_TRUE(rig) << rig.error();
  test::DebugLogCapture log;

  test::SoakOptions options;
  options.sessions = 20;
  options.block = 5;
  options.seed = seed();
  options.video_watch = std::chrono::seconds(2);
  std::cout << "seed " << options.seed << "\n";
  options.on_session = [&](const test::SoakSession& s) {
    std::cout << test::soak_session_line(s, options.sessions) << std::endl;
    if (!s.faults.empty())
      std::cout << "--- diagnostic log of session " << s.number << " ---\n" << log.text() << "---\n";
    log.clear();
  };
  const test::SoakReport report = test::run_soak(**rig, options);
  std::cout << test::soak_summary(report);

  EXPECT_FALSE(report.wedged) << "a teardown never answered";
  EXPECT_EQ(report.sessions.size(), 20u);
  for (std::size_t k = 0; k < test::kSoakFailureKinds; ++k) {
    EXPECT_EQ(report.counts[k], 0) << test::soak_failure_text(static_cast<test::SoakFailure>(k));
  }
  // The encoder starts worker threads only with three CPUs or more to run on
  // (this process's, which taskset may have narrowed); where it does, the
  // check for threads left behind has seen them.
  cpu_set_t cpus;
  ASSERT_EQ(::sched_getaffinity(0, sizeof cpus, &cpus), 0);
  if (vpx_shim_thread_count(static_cast<unsigned>(CPU_COUNT(&cpus))) > 1) {
    EXPECT_GT(report.most_encoder_threads, 0) << "no encoder thread was ever counted";
  }
}

}  // namespace
}  // namespace tuvra
