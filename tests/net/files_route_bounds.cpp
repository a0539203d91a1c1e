// What the "files" route holds for a files task that is held back (the
// person's own send waits for a slow viewer), counted in bytes: a viewer
// whose stack sends messages of several MiB (a browser keeps to 64 KiB, a
// hand-made viewer need not) has its "files" channel closed at the bound,
// this process's memory stays within it, and input goes on. The channels are
// stand-ins whose messages the test hands to the route's handlers, as the
// channel's drain does; the queues and tasks are a session's own. It sits with
// the other peer tests, outside the sanitized unit run, whose allocator keeps
// freed memory resident.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>

#include "files/files_task.hpp"
#include "input/controller.hpp"
#include "input/task.hpp"
#include "peer/channel_backlog.hpp"
#include "session/data_channels.hpp"
#include "support/fake_app.hpp"
#include "support/patience.hpp"
#include "support/process_stats.hpp"
#include "support/recording_engine.hpp"
#include "support/recording_logger.hpp"
#include "support/temp_dir.hpp"
#include "support/watched_task.hpp"

using namespace tuvra;

namespace {

constexpr long kMiB = 1024;  // in KiB, as rss_kib() counts
constexpr std::size_t kMessageBytes = std::size_t{3} << 20;
constexpr int kMessages = 32;
// What the held messages may add to this process: the bound, and room for
// the message being handed over and what the allocator keeps of those it
// freed.
constexpr long kRssGrowthBound = long(kFilesHeldLimit / 1024) + 8 * kMiB;
constexpr std::uint32_t kScreenWidth = 100'000;

// A channel the viewer opened, as the route sees it.
class HandedChannel final : public DataChannel {
 public:
  explicit HandedChannel(std::string label) : label_(std::move(label)) {}
  const std::string& label() const override { return label_; }
  DataChannelState ready_state() const override {
    return closed_ ? DataChannelState::Closed : DataChannelState::Open;
  }
  void set_handlers(Handlers handlers) override {
    std::lock_guard lock(mutex_);
    handlers_ = std::move(handlers);
  }
  std::expected<void, std::string> send_text(const std::string&) override {
    return std::unexpected(std::string("nothing is sent on a stand-in"));
  }
  rt::Task<std::expected<void, std::string>> send_binary(std::vector<std::uint8_t>) override {
    co_return std::unexpected(std::string("nothing is sent on a stand-in"));
  }
  void close() override { closed_ = true; }

  // As the channel's drain: one message at a time, the next once the
  // handler is done with it.
  void hand(ChannelMessage message) {
    std::function<rt::Task<void>(ChannelMessage)> handler;
    {
      std::lock_guard lock(mutex_);
      handler = handlers_.on_message;
    }
    ASSERT_TRUE(handler) << "the route set no message handler on \"" << label_ << "\"";
    rt::block_on(handler(std::move(message)));
  }
  bool closed() const { return closed_; }
  void forget_handlers() { set_handlers({}); }

 private:
  std::string label_;
  std::mutex mutex_;
  Handlers handlers_;
  std::atomic<bool> closed_{false};
};

ChannelMessage binary(std::size_t size, std::uint8_t fill) {
  return {false, std::vector<std::uint8_t>(size, fill)};
}
ChannelMessage move_to(int x) {
  std::string text = R"({"kind":"mouse-move","x":)" + std::to_string((x + 0.5) / kScreenWidth) + R"(,"y":0})";
  return {true, std::vector<std::uint8_t>(text.begin(), text.end())};
}

class FilesRouteBounds : public ::testing::Test {
 protected:
  // What start_streaming sets up behind the route: both queues, the
  // controller and the table, and their tasks.
  void SetUp() override {
    logger = &test::RecordingLogger::install();
    auto [input_tx, input_rx] = rt::channel<InputCommand>(kInputQueueCapacity);
    auto [files_tx, files_rx] = rt::channel<FilesMessage>(kFilesQueueCapacity);
    route =
        route_data_channels(std::move(input_tx), std::move(files_tx), std::make_shared<FilesChannelSlot>());
    input->lock_blocking()->controller = InputController::with_engine(
        std::make_unique<test::RecordingEngine>(trace), {0, 0, kScreenWidth, 1}, false);
    *files->lock_blocking() = std::make_shared<IncomingTransfers>(root.path() / "Morvik");
    input_ended = test::spawn_watched(input_task(std::move(input_rx), input), "input");
    files_ended = test::spawn_watched(
        files_task(app, std::move(files_rx), files, std::weak_ptr<WebRtcPeer>()), "files");
    open(input_channel);
    open(files_channel);
  }
  // As the peer's end: the route and its handlers go, the queues close, the
  // tasks end.
  void TearDown() override {
    for (const auto& channel : opened) channel->forget_handlers();
    route = nullptr;
    EXPECT_TRUE(test::eventually([&] { return input_ended->load() && files_ended->load(); }))
        << "the input and files tasks did not end with the route";
    take_controller(*input->lock_blocking());
  }

  void open(const std::shared_ptr<HandedChannel>& channel) {
    rt::block_on(route(channel));
    opened.push_back(channel);
  }
  std::vector<std::string> moves() {
    std::lock_guard lock(trace->mutex);
    return trace->trace;
  }
  long logged(const std::string& prefix) {
    auto lines = logger->lines();
    return std::ranges::count_if(lines, [&](const std::string& line) { return line.starts_with(prefix); });
  }

  test::RecordingLogger* logger = nullptr;
  test::TempDir root;
  std::shared_ptr<test::FakeApp> app = std::make_shared<test::FakeApp>();
  std::shared_ptr<FileTransferState> files = std::make_shared<FileTransferState>();
  std::shared_ptr<InputControllerState> input = std::make_shared<InputControllerState>();
  std::shared_ptr<test::RecordingEngine::Shared> trace = std::make_shared<test::RecordingEngine::Shared>();
  std::shared_ptr<std::atomic<bool>> input_ended, files_ended;
  DataChannelCallback route;
  std::shared_ptr<HandedChannel> input_channel = std::make_shared<HandedChannel>("input");
  std::shared_ptr<HandedChannel> files_channel = std::make_shared<HandedChannel>("files");
  std::vector<std::shared_ptr<HandedChannel>> opened;
};

TEST_F(FilesRouteBounds, MessagesOfSeveralMiBForAHeldFilesTaskCloseTheChannelAtTheBound) {
  // The files task holds the first message while it waits for the table;
  // the queue takes messages until the next would pass the bound.
  const long held = long(kFilesHeldLimit / (kMessageBytes + kMessageCost));
  const std::string chunk_error = "WARN tuvra_sharer: file chunk error: ";
  const long before = test::rss_kib();
  {
    // As pick_and_send_file's long send holds the files task back.
    auto table = files->lock_blocking();
    for (int i = 0; i < kMessages; ++i) files_channel->hand(binary(kMessageBytes, std::uint8_t(i)));
    const long grown = test::rss_kib() - before;
    std::printf("[ figures  ] %d messages of %zu KiB handed to the files route: resident memory +%ld KiB\n",
                kMessages, kMessageBytes / 1024, grown);
    EXPECT_LT(grown, kRssGrowthBound) << "resident memory grew by " << grown / kMiB << " MiB";
    EXPECT_TRUE(files_channel->closed()) << "the files channel stayed open past the bound";
    EXPECT_EQ(logged("WARN tuvra_sharer::webrtc_peer: data channel files: messages held for the files task "
                     "passed 8388608 bytes; closing it"),
              1);
    input_channel->hand(move_to(1));
    EXPECT_TRUE(test::eventually([&] { return moves() == std::vector<std::string>{"move 1,0"}; }))
        << "input while the files task was held";
  }
  // Once the files task has taken what it held, a viewer's new files channel
  // passes a message as large as a channel takes.
  EXPECT_TRUE(test::eventually([&] { return logged(chunk_error) == held; }))
      << logged(chunk_error) << " held messages reached the files task, not " << held;
  auto reopened = std::make_shared<HandedChannel>("files");
  open(reopened);
  reopened->hand(binary(kChannelBacklogLimit - kMessageCost, 1));
  EXPECT_FALSE(reopened->closed()) << "a message of the channel's own bound was refused";
  EXPECT_TRUE(test::eventually([&] { return logged(chunk_error) == held + 1; }));
  input_channel->hand(move_to(2));
  EXPECT_TRUE(test::eventually([&] {
    return moves() == std::vector<std::string>{"move 1,0", "move 2,0"};
  })) << "input after the files task went on";
}

}  // namespace
