// A download folder whose disk stops answering (a network home, a stalled USB
// disk): a chunk's write hangs. The files task gives that transfer up at the
// table's limit and goes on, the runtime stays free for input, and the write
// left hanging keeps its own file: no later file gets its descriptor, and its
// file is closed once the write ends. The hung disk is a pipe nobody reads,
// put under the transfer's own descriptor.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <future>
#include <thread>

#include "files/files_task.hpp"
#include "input/controller.hpp"
#include "input/task.hpp"
#include "support/accept_now.hpp"
#include "support/fake_app.hpp"
#include "support/hung_folder.hpp"
#include "support/open_files.hpp"
#include "support/patience.hpp"
#include "support/recording_engine.hpp"
#include "support/recording_logger.hpp"
#include "support/temp_dir.hpp"
#include "support/watched_task.hpp"
#include "support/whole_file.hpp"

using namespace tuvra;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Only how soon the test ends depends on it: nothing reads the hung disks
// before every transfer on them is given up.
constexpr rt::Duration kHungLimit = 100ms;
// More than a pipe holds, so the write waits for a reader.
constexpr std::size_t kChunkBytes = std::size_t{1} << 20;

// A pipe nobody reads, under a descriptor of a file being written: a write
// to it waits once the pipe is full. release() reads the pipe until every
// writer has closed it.
class HungDisk {
 public:
  explicit HungDisk(int fd) {
    int ends[2];
    if (fd < 0 || ::pipe2(ends, O_CLOEXEC) != 0) return;
    read_end_ = ends[0];
    plugged_ = ::dup3(ends[1], fd, O_CLOEXEC) == fd;
    ::close(ends[1]);
  }
  ~HungDisk() {
    release();
    stop_ = true;
    drainer_.join();
    if (read_end_ >= 0) ::close(read_end_);
  }
  bool plugged() const { return plugged_; }
  void release() {
    if (drainer_.joinable() || read_end_ < 0) return;
    drainer_ = std::thread([this] {
      char buffer[65536];
      while (!stop_) {
        pollfd p{read_end_, POLLIN, 0};
        if (::poll(&p, 1, 10) <= 0) continue;
        if (::read(read_end_, buffer, sizeof buffer) <= 0) break;
      }
      closed_ = true;
    });
  }
  // Every writer has closed the pipe: the file of the given-up transfer.
  bool closed() const { return closed_; }

 private:
  int read_end_ = -1;
  bool plugged_ = false;
  std::thread drainer_;
  std::atomic<bool> stop_{false}, closed_{false};
};

// Offers and accepts "t" on a table whose limit is kHungLimit. The short
// limit is meant for the writes; on a busy machine making the file itself
// can pass it, and the table then gives the offer up as it would on a slow
// disk. The disk here answers, so the offer is made again until it is taken.
bool accept_on_a_short_limit(IncomingTransfers& table) {
  return test::eventually([&] {
    return table.register_offer("t", "t.bin", kChunkBytes) &&
           test::accept_now(table, "t") == FileEvent(FileAccept{"t"});
  });
}

// A session's table with its files task.
struct FilesSession {
  FilesSession(std::shared_ptr<test::FakeApp> app, std::shared_ptr<IncomingTransfers> table) {
    *files->lock_blocking() = std::move(table);
    auto [sender, queue] = rt::channel<FilesMessage>(kFilesQueueCapacity);
    tx.emplace(std::move(sender));
    ended = test::spawn_watched(
        files_task(std::move(app), std::move(queue), files, std::weak_ptr<WebRtcPeer>()), "files");
  }
  void chunk(const std::string& id, std::uint32_t seq, const std::vector<std::uint8_t>& payload) {
    EXPECT_TRUE(tx->try_send(FilesMessage{FilesMessage::Chunk{write_file_chunk(fnv1a32(id), seq, payload)}}));
  }
  void done(const std::string& id) {
    EXPECT_TRUE(tx->try_send(FilesMessage{FilesMessage::Event{FileDone{id}}}));
  }

  std::shared_ptr<FileTransferState> files = std::make_shared<FileTransferState>();
  std::optional<rt::Sender<FilesMessage>> tx;
  std::shared_ptr<std::atomic<bool>> ended;
};

TEST(FilesOnAHungDisk, AHungWriteGivesUpItsTransferAndLeavesTheRuntimeAndLaterFilesAlone) {
  auto& log = test::RecordingLogger::install();
  // A hung write whose reader is gone fails instead of ending the process.
  ::signal(SIGPIPE, SIG_IGN);
  test::TempDir root;
  auto app = std::make_shared<test::FakeApp>();

  // As many sessions as the runtime has threads, each with a write that
  // hangs: on the runtime's threads they would stop all of it.
  const unsigned n = rt::runtime_thread_count();
  std::vector<std::unique_ptr<FilesSession>> sessions;
  std::vector<std::unique_ptr<HungDisk>> disks;
  std::vector<fs::path> partial;
  for (unsigned i = 0; i < n; ++i) {
    auto table = std::make_shared<IncomingTransfers>(root.path() / std::to_string(i), kHungLimit);
    ASSERT_TRUE(accept_on_a_short_limit(*table)) << "no file could be made for the transfer";
    partial.push_back(table->active().at("t").path);
    auto open = test::descriptors_on(partial.back());
    ASSERT_EQ(open.size(), 1u);
    disks.push_back(std::make_unique<HungDisk>(open[0]));
    ASSERT_TRUE(disks.back()->plugged());
    sessions.push_back(std::make_unique<FilesSession>(app, std::move(table)));
  }
  for (auto& session : sessions) {
    session->chunk("t", 0, std::vector<std::uint8_t>(kChunkBytes, 7));
    session->done("t");
  }

  auto trace = std::make_shared<test::RecordingEngine::Shared>();
  auto input = std::make_shared<InputControllerState>();
  input->lock_blocking()->controller =
      InputController::with_engine(std::make_unique<test::RecordingEngine>(trace), {0, 0, 1000, 1}, false);
  auto [input_tx, input_rx] = rt::channel<InputCommand>(kInputQueueCapacity);
  rt::spawn(input_task(std::move(input_rx), input), "input");
  ASSERT_TRUE(input_tx.try_send(InputCommand::apply(InputEvent::MouseMove{0.0015, 0})));
  ASSERT_TRUE(trace->trace_when([](const auto& lines) { return !lines.empty(); }))
      << "no input while the writes hang";

  const std::string given_up =
      "WARN tuvra_sharer: file chunk error: write failed: the disk did not answer in time";
  ASSERT_TRUE(test::eventually([&] { return std::ranges::count(log.lines(), given_up) == long(n); }))
      << "transfers on a hung disk were not given up";
  for (const auto& path : partial) {
    EXPECT_TRUE(test::eventually([&] { return !fs::exists(path); })) << path << ": the partial file stays";
  }

  // A later transfer on a disk that answers has its file to itself, also
  // while the hung writes go on: it is open when they end.
  const std::vector<std::uint8_t> later_bytes(100'000, 3);
  auto later_table = std::make_shared<IncomingTransfers>(root.path() / "later");
  ASSERT_TRUE(later_table->register_offer("l", "l.bin", later_bytes.size()));
  ASSERT_EQ(test::accept_now(*later_table, "l"), FileEvent(FileAccept{"l"}));
  const fs::path later_path = later_table->active().at("l").path;
  auto& later = *sessions.emplace_back(std::make_unique<FilesSession>(app, std::move(later_table)));
  later.chunk("l", 0, later_bytes);
  for (auto& disk : disks) disk->release();
  for (auto& disk : disks)
    EXPECT_TRUE(test::eventually([&] { return disk->closed(); })) << "a hung file stays open";
  later.done("l");
  ASSERT_TRUE(test::eventually([&] { return app->events_named("file-received").size() == 1; }));
  EXPECT_TRUE(test::read_file(later_path) == std::string(later_bytes.begin(), later_bytes.end()))
      << "a late write reached a later file";

  for (auto& session : sessions) session->tx.reset();
  for (auto& session : sessions) EXPECT_TRUE(test::eventually([&] { return session->ended->load(); }));
  { auto closing = std::move(input_tx); }
  take_controller(*input->lock_blocking());
}

// Making the received file waits on the disk too: the person's acceptance
// is answered within the limit, and a file the disk makes after it is
// deleted again.
TEST(FilesOnAHungDisk, AnAcceptWhoseFolderHangsIsAnsweredAtTheLimitAndLeavesNoFile) {
  auto folder = test::HungFolder::mount();
  if (!folder) GTEST_SKIP() << (folder.error());
  const fs::path downloads = (*folder)->path() / "Morvik";
  IncomingTransfers table(downloads, kHungLimit);
  ASSERT_TRUE(table.register_offer("t", "t.bin", 4));
  auto answer = std::async(std::launch::async, [&] { return test::accept_now(table, "t"); });
  {
    // Whatever the test finds, the disk answers before the acceptance is waited for.
    struct Release {
      test::HungFolder& folder;
      ~Release() { folder.release(); }
    } release{**folder};
    ASSERT_EQ(answer.wait_for(test::kPatience), std::future_status::ready)
        << "the acceptance waited for the disk";
    EXPECT_EQ(answer.get(), FileEvent(FileError{"t", "cannot open file: the disk did not answer in time"}));
  }
  // Released, the disk makes the folder and the file, and the file goes again.
  ASSERT_TRUE(test::eventually([&] { return (*folder)->makes() == 2; })) << (*folder)->makes() << " made";
  EXPECT_TRUE(test::eventually([&] {
    std::error_code ec;
    return fs::is_directory(downloads, ec) && fs::is_empty(downloads, ec);
  })) << "a file made after the limit stays in "
      << downloads;
  EXPECT_TRUE(table.active().empty());
}

}  // namespace
