// ctest-timeout: 600
// A viewer that sends faster than the session takes its messages: headless
// Chromium floods the data channels inside a network namespace of this test
// that has only "lo", and this process's memory and threads stay bounded.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "files/session.hpp"
#include "input/controller.hpp"
#include "input/task.hpp"
#include "peer/data_channels.hpp"
#include "peer/webrtc_peer.hpp"
#include "support/chromium.hpp"
#include "support/fake_app.hpp"
#include "support/netns_environment.hpp"
#include "support/patience.hpp"
#include "support/process_stats.hpp"
#include "support/recording_engine.hpp"
#include "support/recording_logger.hpp"
#include "support/temp_dir.hpp"
#include "support/viewer_link.hpp"

using namespace std::chrono_literals;
using namespace tuvra;
using json::Json;

namespace {

constexpr long kMiB = 1024;  // in KiB, as rss_kib() counts
constexpr int kFloodBytes = 64 << 20;
// What a flood may add to this process: a channel's bound (8 MiB) and a full
// files queue (256 chunks), with a wide margin for the stack's own buffers.
constexpr long kRssGrowthBound = 40 * kMiB;
constexpr int kMoves = 100'000;

int threads_named(const std::string& wanted, int* total) {
  int n = 0, all = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    ++all;
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name == wanted) ++n;
  }
  if (total) *total = all;
  return n;
}

// Records the highest value of a figure of this process while it runs.
class Peak {
 public:
  explicit Peak(std::function<long()> figure) : figure_(std::move(figure)) {
    high_ = figure_();
    thread_ = std::thread([this] {
      while (!stop_) {
        long now = figure_();
        if (now > high_) high_ = now;
        std::this_thread::sleep_for(10ms);
      }
    });
  }
  ~Peak() { stop(); }
  long stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return high_;
  }

 private:
  std::function<long()> figure_;
  std::atomic<bool> stop_{false};
  std::atomic<long> high_{0};
  std::thread thread_;
};

class ChannelBounds : public ::testing::Test {
 protected:
  void SetUp() override {
    logger = &test::RecordingLogger::install();
    auto viewer = test::launch_viewer();
    ASSERT_TRUE(viewer) << viewer.error();
    browser = std::move(viewer->browser);
    page = viewer->page;
  }
  void TearDown() override { end_session(); }

  // What start_streaming sets up for the channels: both queues, the
  // controller and the table, and their tasks.
  void start_session() {
    trace = std::make_shared<test::RecordingEngine::Shared>();
    auto created = rt::block_on(WebRtcPeer::create({}, test::loopback_peer_options()));
    ASSERT_TRUE(created) << created.error();
    peer = *created;
    link.emplace(*browser, page, peer);
    auto [input_tx, input_rx] = rt::channel<InputCommand>(kInputQueueCapacity);
    auto [files_tx, files_rx] = rt::channel<FilesMessage>(kFilesQueueCapacity);
    set_data_channel_handler(*peer, std::move(input_tx), std::move(files_tx));
    input->lock_blocking()->controller = InputController::with_engine(
        std::make_unique<test::RecordingEngine>(trace), {0, 0, kMoves, 1}, false);
    auto table = std::make_shared<IncomingTransfers>(root.path() / "Morvik");
    *files->lock_blocking() = table;
    *rtc->lock_blocking() = peer;
    input_ended = std::make_shared<std::atomic<bool>>(false);
    files_ended = std::make_shared<std::atomic<bool>>(false);
    auto in = input_task(std::move(input_rx), input);
    rt::spawn(
        [task = std::move(in), ended = input_ended]() mutable -> rt::Task<void> {
          co_await std::move(task);
          *ended = true;
        },
        "input");
    auto fl = files_task(app, std::move(files_rx), files, table, peer);
    rt::spawn(
        [task = std::move(fl), ended = files_ended]() mutable -> rt::Task<void> {
          co_await std::move(task);
          *ended = true;
        },
        "files");
  }

  // As disconnect_streaming: the peer goes, its queues close, the tasks end.
  void end_session() {
    std::shared_ptr<WebRtcPeer> taken = std::exchange(*rtc->lock_blocking(), nullptr);
    if (!taken) return;
    EXPECT_TRUE(rt::block_on(taken->close()));
    taken.reset();
    peer.reset();
    link.reset();
    EXPECT_TRUE(test::eventually([&] { return input_ended->load() && files_ended->load(); }))
        << "the input and files tasks did not end with the peer";
    input->lock_blocking()->take();
    files->lock_blocking()->reset();
  }

  Json eval(const std::string& js, std::chrono::milliseconds limit = 30s) { return link->eval(js, limit); }

  // The viewer opens these channels; connected once every one is open.
  bool connect(const std::vector<std::string>& labels) {
    eval("viewer.stop()");
    return link->connect("{channels: " + Json(labels).dump() + "}", [&] {
      for (const auto& label : labels) {
        if (eval("viewer.channels['" + label + "'].readyState") != "open") return false;
      }
      return true;
    });
  }

  std::vector<std::string> moves() {
    std::lock_guard lock(trace->mutex);
    return trace->trace;
  }
  bool logged(const std::string& line) {
    auto lines = logger->lines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

  test::RecordingLogger* logger = nullptr;
  std::unique_ptr<test::Chromium> browser;
  std::string page;
  test::TempDir root;
  std::shared_ptr<test::FakeApp> app = std::make_shared<test::FakeApp>();
  std::shared_ptr<WebRtcState> rtc = std::make_shared<WebRtcState>();
  std::shared_ptr<FileTransferState> files = std::make_shared<FileTransferState>();
  std::shared_ptr<InputControllerState> input = std::make_shared<InputControllerState>();
  std::shared_ptr<test::RecordingEngine::Shared> trace;
  std::shared_ptr<WebRtcPeer> peer;
  std::shared_ptr<std::atomic<bool>> input_ended, files_ended;
  std::optional<test::ViewerLink> link;
};

TEST_F(ChannelBounds, FileChunksWhileTheFilesTaskIsHeldBackCloseTheChannelAtItsBound) {
  start_session();
  ASSERT_TRUE(connect({"input", "files"})) << "channels not open";
  long before = test::rss_kib();
  Peak rss(test::rss_kib);
  Json flood;
  {
    // As pick_and_send_file's long send holds the files task back.
    auto held = files->lock_blocking();
    flood = eval("viewer.flood('files', " + std::to_string(kFloodBytes) + ", 16384)", 300s);
    EXPECT_LT(flood["sent"].get<long>(), kFloodBytes) << "the viewer was never stopped: " << flood.dump();
    EXPECT_TRUE(test::eventually([&] { return eval("viewer.channels.files.readyState") == "closed"; }))
        << "the files channel stayed " << eval("viewer.channels.files.readyState");
    std::this_thread::sleep_for(500ms);
  }
  long grown = rss.stop() - before;
  std::printf("[ figures  ] files flood: %ld KiB sent before the channel closed, resident memory +%ld KiB\n",
              flood["sent"].get<long>() / 1024, grown);
  EXPECT_LT(grown, kRssGrowthBound) << "resident memory grew by " << grown / kMiB << " MiB";
  EXPECT_TRUE(
      logged("WARN tuvra_sharer::webrtc_peer: data channel files: unread messages passed 8388608 bytes; "
             "closing it"));
  // The rest of the session goes on: input still arrives.
  eval(R"(viewer.send('input', '{"kind":"mouse-move","x":0.000015,"y":0}'))");
  EXPECT_TRUE(test::eventually([&] { return moves() == std::vector<std::string>{"move 1,0"}; }))
      << "input after the files channel closed";
}

TEST_F(ChannelBounds, AFloodOnAChannelOfAnotherLabelIsDropped) {
  start_session();
  ASSERT_TRUE(connect({"input", "files", "chat"})) << "channels not open";
  long before = test::rss_kib();
  Peak rss(test::rss_kib);
  auto flood = eval("viewer.flood('chat', " + std::to_string(kFloodBytes) + ", 16384)", 300s);
  EXPECT_EQ(flood, (Json{{"sent", kFloodBytes}, {"state", "open"}})) << "the channel stays open";
  // Once input sent after the flood has come through, most of the flood has too.
  eval(R"(viewer.send('input', '{"kind":"mouse-move","x":0.000015,"y":0}'))");
  EXPECT_TRUE(test::eventually([&] { return moves().size() == 1; })) << "input after the flood";
  std::this_thread::sleep_for(1s);
  long grown = rss.stop() - before;
  std::printf("[ figures  ] flood on \"chat\": resident memory +%ld KiB\n", grown);
  EXPECT_LT(grown, kRssGrowthBound) << "resident memory grew by " << grown / kMiB << " MiB";
  EXPECT_TRUE(logged("WARN tuvra_sharer::webrtc_peer: unexpected data channel: chat"));
  EXPECT_EQ(eval("viewer.channels.chat.readyState"), "open");
}

TEST_F(ChannelBounds, AFloodOfInputEventsIsAppliedInOrderOnFewThreads) {
  int threads_before = 0;
  threads_named("rt-blocking", &threads_before);
  start_session();
  ASSERT_TRUE(connect({"input", "files"})) << "channels not open";
  Peak pool_threads([] { return long(threads_named("rt-blocking", nullptr)); });
  Peak all_threads([] {
    int total = 0;
    threads_named("", &total);
    return long(total);
  });
  auto sent = eval("viewer.floodMoves('input', " + std::to_string(kMoves) + ")", 300s);
  EXPECT_EQ(sent, kMoves);
  // Every move is applied, in order; the one stated way to lose some is the
  // channel passing its bound, which closes it with a warning line.
  const std::string overflow =
      "WARN tuvra_sharer::webrtc_peer: data channel input: unread messages passed 8388608 bytes; closing it";
  EXPECT_TRUE(
      test::eventually([&] { return moves().size() == std::size_t(kMoves) || logged(overflow); }, 120s))
      << moves().size() << " of " << kMoves << " applied";
  long pool_peak = pool_threads.stop();
  long all_peak = all_threads.stop();
  std::printf("[ figures  ] input flood: at most %ld pool threads, %ld threads in all (%d before)\n",
              pool_peak, all_peak, threads_before);
  auto applied = moves();
  for (std::size_t i = 0; i < applied.size(); ++i) {
    ASSERT_EQ(applied[i], "move " + std::to_string(i) + ",0") << "move " << i << " of " << applied.size();
  }
  // The applies keep up with the viewer, so here nothing is dropped at all.
  EXPECT_EQ(applied.size(), std::size_t(kMoves))
      << (logged(overflow) ? "the input channel passed its bound" : "");
  EXPECT_LE(pool_peak, long(rt::kBlockingPoolCeiling));
  EXPECT_LT(all_peak, threads_before + long(rt::kBlockingPoolCeiling))
      << "threads of this process at the peak, " << threads_before << " before";

  // The next session works.
  end_session();
  start_session();
  ASSERT_TRUE(connect({"input", "files"})) << "channels of the next session not open";
  eval(R"(viewer.send('input', '{"kind":"mouse-move","x":0.000025,"y":0}'))");
  eval(R"(viewer.send('input', '{"kind":"mouse-move","x":0.000035,"y":0}'))");
  EXPECT_TRUE(test::eventually([&] {
    return moves() == std::vector<std::string>{"move 2,0", "move 3,0"};
  })) << "input of the next session";
}

}  // namespace
