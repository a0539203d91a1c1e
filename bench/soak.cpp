// Soak of whole ad-hoc sessions in one process with a real browser as the
// viewer (support/session_soak): by default 200 sessions, every other block
// of 10 with busy processes on all CPUs but two, with the crossings between
// sessions mixed in. Prints each session, then the count of each kind of
// failure (goal: none), the slowest teardown, start times, the crossings made,
// and resident memory over the sessions. Exit status 1 when any session failed.
//
//   bench/run soak [--sessions N] [--block N] [--spared-cpus N] [--seed N] [--debug-log]
//
// --debug-log opens the diagnostic log and prints a failed session's part of it.
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include "options.hpp"
#include "support/debug_log_capture.hpp"
#include "support/process_stats.hpp"
#include "support/session_soak.hpp"

namespace {

using namespace tuvra;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

struct Options {
  test::SoakOptions soak;
  bool debug_log = false;
};

Options parse(int argc, char** argv) {
  Options o;
  o.soak.seed = std::random_device{}();
  o.debug_log = bench::read_options(argc, argv, [&o](std::string_view key, long value) {
    if (key == "--sessions") o.soak.sessions = std::max(1L, value);
    if (key == "--block") o.soak.block = std::max(1L, value);
    if (key == "--spared-cpus") o.soak.spared_cpus = std::max(0L, value);
    if (key == "--seed") o.soak.seed = static_cast<std::uint32_t>(value);
  });
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  Options o = parse(argc, argv);
  fmt::print("load average at start: {} ({} CPUs)\n", test::load_average(), ::sysconf(_SC_NPROCESSORS_ONLN));
  auto rig = test::SoakRig::create(kWidth, kHeight);
  if (!rig) {
    fmt::print("{}\n", rig.error());
    return 1;
  }
  std::optional<test::DebugLogCapture> log;
  if (o.debug_log) log.emplace();
  o.soak.on_session = [&](const test::SoakSession& s) {
    fmt::print("{}\n", test::soak_session_line(s, o.soak.sessions));
    if (log && !s.faults.empty())
      fmt::print("--- diagnostic log of session {} ---\n{}---\n", s.number, log->text());
    if (log) log->clear();
    std::fflush(stdout);
  };
  fmt::print(
      "{} sessions, blocks of {}, busy processes on all CPUs but {} in every second block, seed {}\n\n",
      o.soak.sessions, o.soak.block, o.soak.spared_cpus, o.soak.seed);
  const test::SoakReport report = test::run_soak(**rig, o.soak);
  fmt::print("\n{}", test::soak_summary(report));
  fmt::print("load average at end: {}\n", test::load_average());
  return report.failures() == 0 && !report.wedged ? 0 : 1;
}
