#include "media/capture.hpp"

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>
#include <thread>
#include <vector>

#include "log/debug_log.hpp"
#include "media/x11_capture.hpp"
#include "rt/runtime.hpp"
#include "support/debug_log_capture.hpp"
#include "support/patience.hpp"
#include "support/x11_paint.hpp"
#include "support/xvfb.hpp"

namespace tuvra {
namespace {

using namespace std::chrono_literals;

class CaptureTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { log_ = new test::DebugLogCapture(); }
  static void TearDownTestSuite() { delete log_; }
  void SetUp() override { log_->clear(); }
  static std::string log_text() { return log_->text(); }
  static inline test::DebugLogCapture* log_ = nullptr;
};

constexpr std::string_view kWorkerThread = "screen-capture-";
constexpr std::string_view kRelayThread = "capture-relay-w";

// Ids of this process's threads whose name is `name`.
std::vector<pid_t> threads_named(std::string_view name) {
  std::vector<pid_t> ids;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string seen;
    std::getline(comm, seen);
    if (seen == name) ids.push_back(static_cast<pid_t>(std::stol(task.path().filename().string())));
  }
  return ids;
}

int capture_threads() {
  return int(threads_named(kWorkerThread).size() + threads_named(kRelayThread).size());
}

// A thread's scheduling state ('S' while it waits) and how often it has
// given up the CPU to wait.
struct ThreadWaits {
  char state = '?';
  long waits = -1;
};
ThreadWaits thread_waits(pid_t tid) {
  std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
  ThreadWaits seen;
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("State:")) seen.state = line[line.find_first_not_of(" \t", 6)];
    if (line.starts_with("voluntary_ctxt_switches:")) seen.waits = std::stol(line.substr(24));
  }
  return seen;
}

// Whether the relay waits to pass a frame on to a full channel. It waits for
// the worker's next frame otherwise, and the worker wakes it with every frame
// it hands over: a relay that stays asleep while the worker goes through a
// few frames (each a wait for its time and at least one for the X server)
// holds a frame it cannot pass on.
class RelayBlockedSign {
 public:
  bool operator()(const ScreenCapturer& capturer) {
    auto relay = threads_named(kRelayThread);
    auto worker = threads_named(kWorkerThread);
    if (relay.size() != 1 || worker.size() != 1) return false;
    auto relay_now = thread_waits(relay[0]);
    auto worker_now = thread_waits(worker[0]);
    if (capturer.frames.size() != 4 || relay_now.state != 'S' || relay_now.waits != relay_.waits) {
      relay_ = relay_now;
      worker_ = worker_now;
      return false;
    }
    return worker_now.waits - worker_.waits >= kWorkerWaits;
  }

 private:
  static constexpr long kWorkerWaits = 20;
  ThreadWaits relay_;
  ThreadWaits worker_;
};

using test::eventually;

// block_on needs a default-constructible result, which the capturer is not.
std::optional<std::expected<ScreenCapturer, std::string>> start_capturer(std::uint32_t index,
                                                                         CaptureConfig config = {}) {
  return rt::block_on([=]() -> rt::Task<std::optional<std::expected<ScreenCapturer, std::string>>> {
    co_return co_await ScreenCapturer::start(index, config);
  });
}

std::array<int, 3> bgr_at(const CapturedFrame& f, std::uint32_t width, std::uint32_t x, std::uint32_t y) {
  const std::size_t i = (static_cast<std::size_t>(y) * width + x) * 4;
  return {f.data[i], f.data[i + 1], f.data[i + 2]};
}

TEST_F(CaptureTest, BothWorkersDeliverThePaintedRectangleAsBgra) {
  struct Case {
    const char* name;
    std::vector<std::string> server_args;
    bool fallback;
  };
  const Case cases[] = {{"MIT-SHM", {"-br"}, false},
                        {"GetImage (server without MIT-SHM)", {"-br", "-extension", "MIT-SHM"}, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_->clear();
    test::Xvfb x({.width = 800, .height = 600, .depth = 24, .extra_args = c.server_args});
    x.export_display();
    x.add_monitor("odd", 301, 151, 300, 200);
    {
      test::RootPainter paint(x.display());
      paint.fill(310, 210, 50, 40, 0x123456);  // inside the monitor, 10 px from its corner
      paint.fill(0, 0, 300, 600, 0xff0000);    // left of it: must not show
    }
    auto handles = start_x11_capture(0);
    ASSERT_TRUE(handles.has_value()) << handles.error();
    EXPECT_EQ(handles->width, 301u);
    EXPECT_EQ(handles->height, 151u);
    auto frame = handles->frames.recv_blocking_for(5s);
    ASSERT_TRUE(frame.has_value()) << "no frame within 5 s";
    ASSERT_EQ(frame->data.size(), 301u * 151u * 4u);
    EXPECT_EQ(bgr_at(*frame, 301, 10, 10), (std::array<int, 3>{0x56, 0x34, 0x12}));
    EXPECT_EQ(bgr_at(*frame, 301, 59, 49), (std::array<int, 3>{0x56, 0x34, 0x12}));
    EXPECT_EQ(bgr_at(*frame, 301, 60, 10), (std::array<int, 3>{0, 0, 0}));
    EXPECT_EQ(bgr_at(*frame, 301, 0, 0), (std::array<int, 3>{0, 0, 0}));
    EXPECT_EQ(bgr_at(*frame, 301, 300, 150), (std::array<int, 3>{0, 0, 0}));

    // Later frames carry later timestamps.
    auto later = handles->frames.recv_blocking_for(5s);
    ASSERT_TRUE(later.has_value());
    EXPECT_GT(later->pts_us, frame->pts_us);

    const std::string log = log_text();
    if (c.fallback) {
      EXPECT_NE(
          log.find("] [capture] WGC unavailable (screen-capture: video_recorder init failed (monitor 0): "
                   "MIT-SHM extension not available); falling back to GDI BitBlt\n"),
          std::string::npos)
          << log;
      EXPECT_NE(
          log.find("] [WARN] tuvra_sharer::capture::windows: WGC capture unavailable (screen-capture: "
                   "video_recorder init failed (monitor 0): MIT-SHM extension not available); falling back "
                   "to GDI BitBlt\n"),
          std::string::npos)
          << log;
      EXPECT_NE(log.find("] [capture] GDI fallback active\n"), std::string::npos) << log;
    } else {
      EXPECT_NE(log.find("] [capture] WGC active\n"), std::string::npos) << log;
      EXPECT_EQ(log.find("falling back"), std::string::npos) << log;
    }
  }
}

TEST_F(CaptureTest, MissingMonitorGivesBothAttemptsError) {
  test::Xvfb x;
  x.export_display();
  auto handles = start_x11_capture(2);
  ASSERT_FALSE(handles.has_value());
  EXPECT_EQ(handles.error(),
            "WGC failed (monitor index 2 not found); GDI fallback also failed (monitor index 2 not found)");
  auto capturer = start_capturer(2);
  ASSERT_FALSE(capturer->has_value());
  EXPECT_EQ(capturer->error(), handles.error());
}

TEST_F(CaptureTest, DroppingTheCapturerEndsItsThreadsAlsoWhenNobodyReads) {
  test::Xvfb x;
  x.export_display();
  for (bool read_first : {true, false}) {
    SCOPED_TRACE(read_first ? "after reading" : "never read");
    ASSERT_EQ(capture_threads(), 0);
    auto started = start_capturer(0);
    ASSERT_TRUE(started->has_value()) << started->error();
    std::optional<ScreenCapturer> capturer(std::move(**started));
    started.reset();
    EXPECT_EQ(capturer->width, 1920u);
    EXPECT_EQ(capture_threads(), 2) << "a worker and a relay thread";
    if (read_first) {
      ASSERT_TRUE(capturer->frames.recv_blocking_for(test::kPatience).has_value());
    } else {
      // Every queue fills up, and the relay waits on a full channel.
      RelayBlockedSign relay_blocked;
      ASSERT_TRUE(eventually([&] { return relay_blocked(*capturer); }));
    }
    capturer.reset();
    EXPECT_TRUE(eventually([] { return capture_threads() == 0; })) << capture_threads() << " threads left";
  }
}

TEST_F(CaptureTest, AWorkerThatEndsLeavesQueuedFramesThenCloses) {
  auto x = std::make_unique<test::Xvfb>();
  x->export_display();
  CaptureConfig fast;
  fast.shm_frame_interval = 5ms;
  auto started = start_capturer(0, fast);
  ASSERT_TRUE(started->has_value()) << started->error();
  auto capturer = &**started;
  ASSERT_TRUE(eventually([&] { return capturer->frames.size() == 4; }));
  x.reset();  // the server goes away: the next grab fails and the worker ends
  int received = 0;
  for (;;) {
    auto frame = capturer->frames.recv_blocking_for(test::kPatience);
    if (!frame) {
      EXPECT_EQ(frame.error(), rt::TryRecvError::Closed) << "the channel stayed open after the worker ended";
      break;
    }
    ++received;
  }
  EXPECT_GE(received, 4) << "frames queued before the end were lost";
  EXPECT_TRUE(eventually([] { return capture_threads() == 0; }));
}

}  // namespace
}  // namespace tuvra
