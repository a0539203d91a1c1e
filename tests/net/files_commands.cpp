// The file commands and the files task against a real peer whose "files"
// channel is a recording stand-in: no negotiation, no traffic. It sits with
// the other peer tests, outside the leak-checked unit run, because the WebRTC
// stack's libraries keep start-up allocations the leak checker reports.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <set>

#include "files/files_task.hpp"
#include "peer/webrtc_peer.hpp"
#include "session/file_commands.hpp"
#include "session/stream_start.hpp"
#include "session/viewer_negotiation.hpp"
#include "support/fake_app.hpp"
#include "support/open_files.hpp"
#include "support/patience.hpp"
#include "support/planted_session.hpp"
#include "support/recording_logger.hpp"
#include "support/temp_dir.hpp"

using namespace tuvra;
using namespace std::chrono_literals;
using json::Json;
namespace fs = std::filesystem;

namespace {

// Stands in for the peer's "files" channel. It always reports Open, ignores handlers and close,
// and records every text and binary message under one mutex, so the test thread can read what the
// files task or a command sent. After fail_binary, binary sends fail while text sends still go
// through.
class RecordingChannel final : public DataChannel {
 public:
  // One recorded message: text is true for send_text, and bytes hold the raw content in either
  // case.
  struct Sent {
    bool text;
    std::vector<std::uint8_t> bytes;
    std::string as_text() const { return {bytes.begin(), bytes.end()}; }
  };
  const std::string& label() const override { return label_; }
  DataChannelState ready_state() const override { return DataChannelState::Open; }
  void set_handlers(Handlers) override {}
  std::expected<void, std::string> send_text(const std::string& text) override {
    std::lock_guard lock(mutex_);
    sent_.push_back({true, {text.begin(), text.end()}});
    return {};
  }
  rt::Task<std::expected<void, std::string>> send_binary(std::vector<std::uint8_t> bytes) override {
    std::lock_guard lock(mutex_);
    // Once fail_binary has run, each binary send records nothing and returns this error, which the
    // sending tests compare word for word.
    if (fail_binary_) co_return std::unexpected(std::string("channel closed under us"));
    sent_.push_back({false, std::move(bytes)});
    co_return std::expected<void, std::string>{};
  }
  void close() override {}
  // Returns a copy taken under the lock, so callers can walk it while sends go on.
  std::vector<Sent> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  // Keeps the order of sending and skips binary chunks, so answers and offers can be compared as
  // JSON strings.
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (auto& s : sent()) {
      if (s.text) out.push_back(s.as_text());
    }
    return out;
  }
  // Called between steps so that each check sees only what was sent after it.
  void clear() {
    std::lock_guard lock(mutex_);
    sent_.clear();
  }
  void fail_binary() {
    std::lock_guard lock(mutex_);
    fail_binary_ = true;
  }

 private:
  std::string label_ = "files";
  mutable std::mutex mutex_;
  std::vector<Sent> sent_;
  bool fail_binary_ = false;
};
// A write lease on a file: an open of it elsewhere waits until the lease is
// given back, as on a network home whose server stopped answering.
class HeldLease {
 public:
  // The three calls run in order and stop at the first failure; errno then names the call that
  // failed, whether it was open, F_SETSIG or F_SETLEASE.
  explicit HeldLease(const fs::path& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    // The signal the lease's holder gets when an open waits; ignored unless handled.
    held_ = fd_ >= 0 && ::fcntl(fd_, F_SETSIG, SIGURG) == 0 && ::fcntl(fd_, F_SETLEASE, F_WRLCK) == 0;
    if (!held_) error_ = std::strerror(errno);
  }
  // Unlocking the lease lets an open that waits on it go on; the descriptor is closed afterwards
  // in either case.
  ~HeldLease() {
    if (fd_ < 0) return;
    ::fcntl(fd_, F_SETLEASE, F_UNLCK);
    ::close(fd_);
  }
  bool held() const { return held_; }
  const std::string& error() const { return error_; }

 private:
  int fd_;
  bool held_ = false;
  std::string error_;
};

// Builds sessions piece by piece, so each command can be tried with no table, a table alone, or a
// table plus a peer, with or without an open channel.
class FileCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // The recording logger is installed so that warnings from the files task can be compared line
    // by line.
    log = &test::RecordingLogger::install();
    ctx.app = app;
    ctx.states.owner = StreamOwner::make();
  }
  void TearDown() override {
    if (peer) (void)rt::block_on(peer->close());
  }

  // A session with a peer; with open_channel its "files" slot holds the
  // recorder. A table the session had stays.
  void with_peer(bool open_channel = true) {
    PeerOptions options;
    // The address lookup finishes at once with no address, so creating the peer waits on nothing
    // outside the test.
    options.public_address = []() -> rt::Task<std::optional<IpAddress>> { co_return std::nullopt; };
    auto created = rt::block_on(WebRtcPeer::create({}, std::move(options)));
    ASSERT_TRUE(created) << created.error();
    peer = *created;
    // Without open_channel, the slot stays as the new peer left it, which the commands report as
    // "files data channel not open".
    if (open_channel) *peer->files_channel()->lock_blocking() = channel;
    // plant_session publishes a new session with an empty table, so a table set up earlier by
    // with_table is carried over. This lets tests call with_table before with_peer.
    std::shared_ptr<IncomingTransfers> kept = session ? *session->files->lock_blocking() : nullptr;
    session = test::plant_session(ctx.states, peer);
    *session->files->lock_blocking() = std::move(kept);
  }
  // The published session's table, in a session without a peer if there is none.
  void with_table() {
    // A session is made only if none exists, so calling with_peer first keeps its peer.
    if (!session) session = test::plant_session(ctx.states, nullptr);
    *session->files->lock_blocking() = std::make_shared<IncomingTransfers>(folder);
  }
  // Dereferences the table pointer, so with_table must have run first.
  IncomingTransfers& table() { return **session->files->lock_blocking(); }

  CommandResult accept(const std::string& id) { return rt::block_on(commands::accept_file(ctx, id)); }
  CommandResult reject(const std::string& id) { return rt::block_on(commands::reject_file(ctx, id)); }
  CommandResult send(const fs::path& picked) {
    app->picked_file = picked;
    return rt::block_on(commands::pick_and_send_file(ctx));
  }
  // Byte i is (i * 31 + 7) truncated to a char, for example 7, 38, 69, and byte 9 is 286 - 256 =
  // 30. Files therefore differ by size but not by name.
  fs::path file_of(const std::string& name, std::size_t size) {
    fs::path p = root.path() / name;
    std::ofstream out(p, std::ios::binary);
    for (std::size_t i = 0; i < size; ++i) out.put(static_cast<char>(i * 31 + 7));
    return p;
  }
  // Runs the files task over these items until the queue ends.
  void run_task(std::vector<FilesMessage> items) {
    auto [tx, rx] = rt::channel<FilesMessage>(kFilesQueueCapacity);
    // try_send must succeed for every item, so a list longer than kFilesQueueCapacity fails the
    // test rather than blocking.
    for (auto& item : items) ASSERT_TRUE(tx.try_send(std::move(item)));
    { auto closing = std::move(tx); }
    // With no session, a fresh state with no table is used, and the task drops every item.
    auto files = session ? session->files : std::make_shared<FileTransferState>();
    rt::block_on(files_task(app, std::move(rx), files, peer));
  }
  static FilesMessage event(FileEvent e) { return FilesMessage{FilesMessage::Event{std::move(e)}}; }
  // The chunk carries only the hash of the id, fnv1a32(id), as the task sees it on the wire.
  static FilesMessage chunk(const std::string& id, std::uint32_t seq, std::vector<std::uint8_t> payload) {
    return FilesMessage{FilesMessage::Chunk{write_file_chunk(fnv1a32(id), seq, payload)}};
  }

  test::TempDir root;
  fs::path folder = root.path() / "Morvik";
  std::shared_ptr<test::FakeApp> app = std::make_shared<test::FakeApp>();
  CommandContext ctx;
  std::shared_ptr<WebRtcPeer> peer;
  std::shared_ptr<StreamSession> session;
  std::shared_ptr<RecordingChannel> channel = std::make_shared<RecordingChannel>();
  test::RecordingLogger* log = nullptr;
};

// Without a session, both answers fail. With a table but no peer, accept still moves the offer to
// active before failing, so the viewer hears nothing.
TEST_F(FileCommands, AnswersNeedATableAndAPeer) {
  for (const auto& result : {accept("t"), reject("t")}) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "file transfer not active");
  }
  with_table();
  ASSERT_TRUE(table().register_offer("t", "a.txt", 1));
  auto no_peer = accept("t");
  ASSERT_FALSE(no_peer);
  EXPECT_EQ(no_peer.error(), "WebRTC peer not initialized");
  EXPECT_EQ(table().active().count("t"), 1u) << "the accepted transfer stays, the viewer is not told";

  with_peer(/*open_channel=*/false);
  ASSERT_TRUE(table().register_offer("u", "b.txt", 1));
  auto closed = accept("u");
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error(), "files data channel not open");
}

// Answering an id a second time still counts as success: a second accept sends a file-error, and a
// second reject sends another file-reject. The accepted file is created in the folder.
TEST_F(FileCommands, AcceptAndRejectAnswerTheViewer) {
  with_table();
  with_peer();
  ASSERT_TRUE(table().register_offer("t", "a.txt", 1));
  ASSERT_TRUE(table().register_offer("r", "b.txt", 1));
  EXPECT_EQ(accept("t"), CommandResult(Json(nullptr)));
  EXPECT_EQ(accept("t"), CommandResult(Json(nullptr))) << "a FileError answer is still a success";
  EXPECT_EQ(reject("r"), CommandResult(Json(nullptr)));
  EXPECT_EQ(reject("r"), CommandResult(Json(nullptr)));
  EXPECT_EQ(channel->texts(), (std::vector<std::string>{
                                  R"({"kind":"file-accept","id":"t"})",
                                  R"({"kind":"file-error","id":"t","message":"no pending offer"})",
                                  R"({"kind":"file-reject","id":"r"})",
                                  R"({"kind":"file-reject","id":"r"})",
                              }));
  EXPECT_TRUE(fs::exists(folder / "a.txt"));
}

// The person answers an offer of a technician whose session has ended, while
// the next technician's session runs: the answer reaches nobody, and the new
// session's table is left as it was.
TEST_F(FileCommands, AnAnswerToAnEndedSessionsOfferGoesNowhere) {
  with_table();
  with_peer();
  ASSERT_TRUE(table().register_offer("old", "a.txt", 1));
  // Dropping the fixture's pointer and taking the current session lets with_table and with_peer
  // build a second session. That session reuses the same recorder, so an empty record shows that
  // nothing was sent to either viewer.
  session.reset();
  ctx.states.owner->take_current();
  with_table();
  with_peer();
  ASSERT_TRUE(table().register_offer("new", "b.txt", 1));
  for (const auto& result : {accept("old"), reject("old"), accept("never-offered")}) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "no pending offer");
  }
  EXPECT_TRUE(channel->texts().empty()) << "an answer reached the next technician";
  EXPECT_EQ(table().pending().count("new"), 1u);
  EXPECT_FALSE(fs::exists(folder / "a.txt"));
}

// A send holds the "files" channel (a chunk waiting for room, up to 30 s): the
// person's answer waits for the channel, holding nothing the viewer's offers
// and candidates need.
TEST_F(FileCommands, AnAnswerWaitingForTheFilesChannelHoldsUpNoCandidate) {
  with_table();
  with_peer();
  ASSERT_TRUE(table().register_offer("t", "a.txt", 1));
  // The test thread holds the channel slot as a long send would, until unlock below.
  auto sending = peer->files_channel()->lock_blocking();
  auto answered = std::async(std::launch::async, [&] { return accept("t"); });
  auto candidate = std::async(std::launch::async, [&] {
    // The candidate must finish within test::kPatience while the slot is still held, which shows
    // that receive_ice_candidate does not wait on it.
    return rt::block_on(receive_ice_candidate(ctx, {"candidate:1 1 udp 1 127.0.0.1 9 typ host", "0", 0, {}}));
  });
  EXPECT_EQ(candidate.wait_for(test::kPatience), std::future_status::ready)
      << "the candidate waited for the answer to a file offer";
  EXPECT_EQ(answered.wait_for(0s), std::future_status::timeout) << "the answer did not wait for the channel";
  sending.unlock();
  EXPECT_EQ(answered.get(), CommandResult(Json(nullptr)));
  EXPECT_EQ(channel->texts(), std::vector<std::string>{R"({"kind":"file-accept","id":"t"})"});
  (void)candidate.get();
}

// The first run has no session, so the offer is dropped without an event.
TEST_F(FileCommands, FilesTaskTurnsTheQueueIntoPageEventsAndAnswers) {
  run_task({event(FileOffer{"early", "a.txt", 1, "text/plain"})});
  EXPECT_TRUE(app->events().empty()) << "without a table every item is dropped";

  with_table();
  with_peer();
  // "big" is refused with a file-too-large answer, so only "t" reaches the app. The chunk for "t"
  // comes before acceptance and is logged with its id hash as eight hex digits.
  run_task({
      event(FileOffer{"t", "report.pdf", 6, "application/pdf"}),
      event(FileOffer{"big", "b.iso", 3'000'000'000, "application/octet-stream"}),
      chunk("t", 0, {1, 2, 3}),  // before the acceptance: no such transfer
  });
  EXPECT_EQ(app->events_named("file-offer").size(), 1u);
  EXPECT_EQ(channel->texts(),
            (std::vector<std::string>{R"({"kind":"file-error","id":"big","message":"file-too-large"})"}));
  auto lines = log->lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(),
            fmt::format("WARN tuvra_sharer: file chunk error: no active transfer for id_hash=0x{:08x}",
                        fnv1a32("t")));

  ASSERT_EQ(accept("t"), CommandResult(Json(nullptr)));
  channel->clear();
  // Chunk 1 comes before chunk 0 and waits until 0 is written; 3 + 3 bytes give the offered size
  // of 6, so done yields file-received and no answer.
  run_task({chunk("t", 1, {4, 5, 6}), chunk("t", 0, {1, 2, 3}), event(FileDone{"t"})});
  auto received = app->events_named("file-received");
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].payload, (Json{{"path", (folder / "report.pdf").string()}}));
  EXPECT_EQ(fs::file_size(folder / "report.pdf"), 6u);
  EXPECT_TRUE(channel->texts().empty()) << "a completed file is not answered";

  ASSERT_TRUE(table().register_offer("short", "s.bin", 10));
  ASSERT_EQ(accept("short"), CommandResult(Json(nullptr)));
  channel->clear();
  // One byte of the ten offered, then done, gives an incomplete-transfer answer and one
  // file-failed event.
  run_task({chunk("short", 0, {1}), event(FileDone{"short"})});
  EXPECT_EQ(
      channel->texts(),
      (std::vector<std::string>{R"({"kind":"file-error","id":"short","message":"incomplete-transfer"})"}));
  EXPECT_EQ(app->events_named("file-failed").size(), 1u);
}

// A transfer that parks past its bound ends alone: the task goes on with the
// items after it, the other transfer's file arrives, and the given-up
// transfer's file-done finds nothing to answer.
TEST_F(FileCommands, ParkingPastTheBoundEndsOnlyItsOwnTransfer) {
  with_table();
  with_peer();
  const std::vector<std::uint8_t> message(64 * 1024, 1);
  for (std::string id : {"big", "small"}) {
    // "big" is offered at twice kMaxParkedBytes, so its size allows the parked chunk below.
    // "small" is offered at 3 bytes and completes with one chunk.
    ASSERT_TRUE(table().register_offer(id, id + ".bin", id == "big" ? 2 * kMaxParkedBytes : 3));
    ASSERT_EQ(accept(id), CommandResult(Json(nullptr)));
  }
  channel->clear();
  log->clear();
  // For "big", chunk 0 is written directly and chunk 2 parks because 1 is missing, taking
  // kMaxParkedBytes. The 1-byte chunk 3 raises the parked total to 4194304 + 1 = 4194305, which is
  // over the limit, so only "big" is aborted.
  run_task({chunk("big", 0, message), chunk("big", 2, std::vector<std::uint8_t>(kMaxParkedBytes)),
            chunk("small", 0, {1, 2, 3}), chunk("big", 3, {1}), event(FileDone{"big"}),
            event(FileDone{"small"})});
  EXPECT_EQ(log->lines(),
            (std::vector<std::string>{"WARN tuvra_sharer: file chunk error: out-of-order chunks too "
                                      "large: 4194305 bytes (max 4194304); aborting transfer"}));
  auto received = app->events_named("file-received");
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].payload, (Json{{"path", (folder / "small.bin").string()}}));
  EXPECT_TRUE(test::eventually([&] { return !fs::exists(folder / "big.bin"); }))
      << "the partial file is deleted";
  EXPECT_TRUE(table().active().empty());
  EXPECT_TRUE(channel->texts().empty()) << "the given-up transfer's file-done is not answered";
}

TEST_F(FileCommands, SendingSplitsTheFileIntoNumberedChunksAfterTheOffer) {
  // No table is set up; sending needs only the peer and its channel.
  with_peer();
  struct Case {
    std::string name;
    std::size_t size;
    std::vector<std::size_t> chunks;
    std::string mime;
  };
  // Chunks hold 16384 bytes, so 40000 splits into 16384 + 16384 + 7232, and an empty file sends no
  // chunk. The MIME type follows the extension regardless of case, as with .JPG giving image/jpeg.
  const Case cases[] = {
      {"empty.txt", 0, {}, "text/plain"},
      {"Photo.JPG", 16384, {16384}, "image/jpeg"},
      {"data.bin", 16385, {16384, 1}, "application/octet-stream"},
      {"con.txt", 40000, {16384, 16384, 7232}, "text/plain"},
      {"a:b|c\xc3\xa7.zip", 10, {10}, "application/zip"},
  };
  std::set<std::string> ids;
  for (const auto& c : cases) {
    channel->clear();
    fs::path path = file_of(c.name, c.size);
    ASSERT_EQ(send(path), CommandResult(Json(nullptr))) << c.name;
    auto sent = channel->sent();
    // Besides the chunks, two messages are sent: the offer first and done last.
    ASSERT_EQ(sent.size(), c.chunks.size() + 2) << c.name;
    ASSERT_TRUE(sent.front().text && sent.back().text);
    auto offer = read_file_event(sent.front().as_text());
    ASSERT_TRUE(offer) << sent.front().as_text();
    auto* o = std::get_if<FileOffer>(&offer->value);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->name, c.name) << "offered unchanged";
    EXPECT_EQ(o->size, c.size);
    EXPECT_EQ(o->mime, c.mime);
    // Each send gets a new 36-character id, and the set catches any repeat across the cases.
    EXPECT_EQ(o->id.size(), 36u);
    EXPECT_TRUE(ids.insert(o->id).second) << "identifiers repeat";
    EXPECT_EQ(read_file_event(sent.back().as_text()),
              (std::expected<FileEvent, std::string>(FileDone{o->id})));

    std::string content;
    for (std::size_t k = 0; k < c.chunks.size(); ++k) {
      const auto& message = sent[k + 1];
      ASSERT_FALSE(message.text);
      auto chunk = read_file_chunk(message.bytes);
      ASSERT_TRUE(chunk);
      EXPECT_EQ(chunk->id_hash, fnv1a32(o->id));
      // Chunks come out in order, and seq starts at 0 for every transfer.
      EXPECT_EQ(chunk->seq, k) << c.name << ": each transfer counts from 0";
      EXPECT_EQ(chunk->payload.size(), c.chunks[k]) << c.name << " chunk " << k;
      content.append(chunk->payload.begin(), chunk->payload.end());
    }
    std::ifstream in(path, std::ios::binary);
    EXPECT_EQ(content, std::string(std::istreambuf_iterator<char>(in), {})) << c.name;
  }
}

// The file the person picked lies on a disk that stopped answering: the send
// gives up at its limit, the viewer left with the offer alone, and the open
// left waiting lets go of the file on its own once the disk answers.
TEST_F(FileCommands, ASendWhoseDiskHangsGivesUpAtItsLimit) {
  with_peer();
  const fs::path path = file_of("held.bin", 20000);
  {
    HeldLease lease(path);
    ASSERT_TRUE(lease.held()) << lease.error();
    // send_file is called directly with a 100 ms limit, so the wait for the disk ends long before
    // test::kPatience.
    auto sent = std::async(std::launch::async, [&] { return rt::block_on(send_file(*peer, path, 100ms)); });
    ASSERT_EQ(sent.wait_for(test::kPatience), std::future_status::ready) << "the send waited for the disk";
    EXPECT_EQ(sent.get(), (std::expected<void, std::string>(std::unexpected(std::string(kDiskNoAnswer)))));
    // The offer is sent before the file is opened, so it is the only message.
    EXPECT_EQ(channel->sent().size(), 1u) << "the offer went out, nothing follows it";
  }
  // After the lease is released at the end of the block, the open that waited completes, and the
  // send closes that descriptor itself.
  EXPECT_TRUE(test::eventually([&] { return test::descriptors_on(path).empty(); }))
      << "the file opened after the limit stays open";
}

TEST_F(FileCommands, SendingFailsWithTheFirstFailingStep) {
  // A cancelled picker fails first, before any peer is looked at.
  app->picked_file = std::nullopt;
  auto cancelled = rt::block_on(commands::pick_and_send_file(ctx));
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), "no file selected");

  auto no_peer = send(file_of("a.txt", 3));
  ASSERT_FALSE(no_peer);
  EXPECT_EQ(no_peer.error(), "WebRTC peer not initialized; start streaming first");

  with_peer(/*open_channel=*/false);
  auto not_open = send(file_of("a.txt", 3));
  ASSERT_FALSE(not_open);
  EXPECT_EQ(not_open.error(), "files data channel not open");

  *peer->files_channel()->lock_blocking() = channel;
  // "/" has no file name, so it fails before any message is sent.
  auto no_name = send("/");
  ASSERT_FALSE(no_name);
  EXPECT_EQ(no_name.error(), "path has no file name");
  auto missing = send(root.path() / "missing.txt");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
  // Neither path failure sent anything, so the file is checked before the offer goes out.
  EXPECT_TRUE(channel->sent().empty());

  channel->fail_binary();
  // 20000 bytes needs two chunks. The offer text is sent, then the first binary chunk fails, and
  // no done follows.
  auto broken = send(file_of("b.bin", 20000));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), "channel closed under us");
  ASSERT_EQ(channel->sent().size(), 1u) << "the offer went out, no done follows";

  // The session's table is free again after every failure.
  EXPECT_TRUE(session->files->try_lock());
}

}  // namespace
