/*
 * Runs the streaming loop's RTP writer against a fake VP8 track and checks the packets, byte
 * counts, failure reports and log lines it produces. FakeTrack sorts each write into written,
 * failed or dropped under one mutex, so the test thread can read its lists while the writer's task
 * adds to them. The fixture's start opens the frame and switch channels, builds a 64 × 48 encoder
 * and spawns the writer wrapped in run_then_flag, and feed then pushes noisy frames into the frame
 * channel. TearDown drops both senders, which lets the writer end, and waits for the flag. Header
 * fields are read with be32 and the marker bit.
 */
#include "media/rtp_writer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <thread>

#include "support/debug_log_capture.hpp"
#include "support/patience.hpp"

namespace tuvra {
namespace {

using namespace std::chrono_literals;

// A track that records what it is given, and fails or drops while told to.
class FakeTrack final : public VideoTrack {
 public:
  // The default VP8 type has a payloader; another type, such as video/H264 in the last test, makes
  // the writer end before it writes anything.
  explicit FakeTrack(std::string mime = std::string(kMimeTypeVp8)) : mime_(std::move(mime)) {}
  std::string_view codec_mime_type() const override { return mime_; }
  // Every call counts in writes_ before anything is decided, and each packet lands in exactly one
  // list. Failing is checked before dropping, so a packet that matches both is recorded only as
  // failed.
  rt::Task<std::expected<RtpWrite, std::string>> write_rtp(RtpPacket packet) override {
    std::lock_guard lock(mutex_);
    ++writes_;
    // While fail_next_ is positive, each failing write uses one up, whichever condition failed it;
    // a fail_if match fails the write even when the count is zero.
    if (fail_next_ > 0 || (fail_if_ && fail_if_(packet))) {
      if (fail_next_ > 0) --fail_next_;
      failed_.push_back(std::move(packet));
      co_return std::unexpected(std::string("track gone"));
    }
    if (drop_if_ && drop_if_(packet)) {
      dropped_.push_back(std::move(packet));
      co_return RtpWrite::Dropped;
    }
    packets_.push_back(std::move(packet));
    co_return RtpWrite::Written;
  }
  // Replaces any earlier predicate; the getters below return copies, so callers can walk them
  // without holding the lock.
  void drop_if(std::function<bool(const RtpPacket&)> predicate) {
    std::lock_guard lock(mutex_);
    drop_if_ = std::move(predicate);
  }
  std::vector<RtpPacket> dropped() const {
    std::lock_guard lock(mutex_);
    return dropped_;
  }
  void fail_next(int n) {
    std::lock_guard lock(mutex_);
    fail_next_ = n;
  }
  void fail_if(std::function<bool(const RtpPacket&)> predicate) {
    std::lock_guard lock(mutex_);
    fail_if_ = std::move(predicate);
  }
  std::vector<RtpPacket> packets() const {
    std::lock_guard lock(mutex_);
    return packets_;
  }
  std::vector<RtpPacket> failed() const {
    std::lock_guard lock(mutex_);
    return failed_;
  }
  int writes() const {
    std::lock_guard lock(mutex_);
    return writes_;
  }

 private:
  std::string mime_;
  // Mutable so the const getters can lock it.
  mutable std::mutex mutex_;
  std::vector<RtpPacket> packets_;
  std::vector<RtpPacket> failed_;
  std::vector<RtpPacket> dropped_;
  std::function<bool(const RtpPacket&)> fail_if_;
  std::function<bool(const RtpPacket&)> drop_if_;
  int fail_next_ = 0;
  int writes_ = 0;
};

// Collects the reasons the writer passes to its streaming-failed callback. The callback captures
// this, and the fixture's TearDown waits for the writer to end before this member is destroyed.
struct Failures {
  std::mutex mutex;
  std::vector<std::string> reasons;
  StreamingFailedCallback callback() {
    return std::make_shared<const std::function<void(std::string_view)>>([this](std::string_view r) {
      std::lock_guard lock(mutex);
      reasons.emplace_back(r);
    });
  }
  std::vector<std::string> get() {
    std::lock_guard lock(mutex);
    return reasons;
  }
};

// done is set only after the awaited task has returned, which is how TearDown learns the writer
// has ended.
rt::Task<void> run_then_flag(rt::Task<void> task, std::shared_ptr<std::atomic<bool>> done) {
  co_await std::move(task);
  *done = true;
}

class RtpWriterTest : public ::testing::Test {
 protected:
  // One capture serves the whole suite and is cleared before each test, so each test sees only its
  // own lines.
  static void SetUpTestSuite() { log_ = new test::DebugLogCapture(); }
  static void TearDownTestSuite() { delete log_; }
  void SetUp() override { log_->clear(); }
  void TearDown() override {
    // Dropping both senders closes the channels the writer reads from; without that the writer
    // would never end and the wait would fail.
    frames_tx_.reset();
    switch_tx_.reset();
    EXPECT_TRUE(test::eventually([&] { return writer_done_->load(); })) << "the writer did not end";
  }

  // Starts the writer with a 64 × 48 fake capture; the test feeds frames.
  void start(std::shared_ptr<FakeTrack> track) {
    // With capacity 4, once the writer stops taking frames, feed's blocking send waits for room or
    // fails when the channel is closed.
    auto [frames_tx, frames_rx] = rt::channel<CapturedFrame>(4);
    auto [switch_tx, switch_rx] = rt::channel<SwitchMessage>(kSwitchChannelCapacity);
    frames_tx_.emplace(std::move(frames_tx));
    switch_tx_.emplace(std::move(switch_tx));
    auto encoder = Vp8Encoder::create(64, 48, 500);
    ASSERT_TRUE(encoder);
    *writer_done_ = false;
    rt::spawn(run_then_flag(streaming_loop_writer(track, ScreenCapturer{std::move(frames_rx), {}, 64, 48},
                                                  std::move(*encoder), std::move(switch_rx), bytes_,
                                                  failures_.callback(), RebuildInput{}, std::stop_token{},
                                                  StreamingLoopConfig{steady_clock_source(), 20ms, 2s}),
                            writer_done_),
              "writer");
  }
  // A frame with much detail, so each encodes into several RTP packets.
  bool feed(std::uint64_t pts, std::uint8_t seed) {
    // Four bytes per pixel: 64 × 48 × 4 = 12288 bytes.
    std::vector<std::uint8_t> px(64 * 48 * 4);
    // A xorshift generator varied by seed gives noise that compresses badly, and distinct seeds
    // give distinct frames.
    std::uint32_t x = 2463534242u ^ seed;
    for (auto& b : px) {
      x ^= x << 13, x ^= x >> 17, x ^= x << 5;
      b = static_cast<std::uint8_t>(x);
    }
    // False once the writer's side has dropped the frame receiver.
    return frames_tx_->send_blocking(CapturedFrame{std::move(px), pts});
  }
  // Feeds a frame each step, as a capture does, until done holds or the
  // writer takes no more frames; false when neither came.
  template <class Done, class Feed>
  static bool feed_until(Done done, Feed feed_one) {
    // Polls every 10 ms up to the patience limit. A true result can also mean that feeding
    // stopped, so callers that need frames to keep flowing check that themselves.
    return test::eventually([&] { return done() || !feed_one(); }, test::kPatience, 10ms);
  }
  bool wait_line(const std::string& line) {
    return test::eventually([&] { return log_->has_line(line); });
  }
  // Reports and byte counts land after the log line or packet that announces
  // them, so they are waited for.
  std::vector<std::string> wait_failures(std::size_t n) {
    (void)test::eventually([&] { return failures_.get().size() >= n; });
    return failures_.get();
  }
  std::uint64_t wait_bytes_sent(std::uint64_t expected) {
    (void)test::eventually([&] { return bytes_->bytes_sent.load() == expected; });
    return bytes_->bytes_sent.load();
  }
  bool wait_writes(const FakeTrack& track, int n) {
    return test::eventually([&] { return track.writes() >= n; });
  }
  std::vector<std::string> matching(std::string_view prefix) {
    std::vector<std::string> out;
    for (auto& l : log_->lines()) {
      if (l.starts_with(prefix)) out.push_back(l);
    }
    return out;
  }

  static test::DebugLogCapture* log_;
  std::shared_ptr<StreamCountersState> bytes_ = std::make_shared<StreamCountersState>();
  Failures failures_;
  std::optional<rt::Sender<CapturedFrame>> frames_tx_;
  std::optional<rt::Sender<SwitchMessage>> switch_tx_;
  // Shared, so the copy held by run_then_flag stays valid however the fixture ends.
  std::shared_ptr<std::atomic<bool>> writer_done_ = std::make_shared<std::atomic<bool>>(true);
};
test::DebugLogCapture* RtpWriterTest::log_ = nullptr;

// Reads a big-endian 32-bit field at a byte offset; in an RTP header, offset 4 is the timestamp
// and offset 8 the SSRC.
std::uint32_t be32(const RtpPacket& p, std::size_t at) {
  return (std::uint32_t{p[at]} << 24) | (std::uint32_t{p[at + 1]} << 16) | (std::uint32_t{p[at + 2]} << 8) |
         p[at + 3];
}

// Frames whose last packet (marked) was written.
int frames_written(const FakeTrack& track) {
  int n = 0;
  // Bit 0x80 of byte 1 is the RTP marker, set on the last packet of a frame.
  for (auto& p : track.packets()) n += (p[1] & 0x80) != 0;
  return n;
}

TEST_F(RtpWriterTest, FramesBecomeRtpPacketsAndCountTheirBytes) {
  auto track = std::make_shared<FakeTrack>();
  start(track);
  // Each step of 33,333 in pts is expected below as a step of 2999 in the RTP timestamp.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(feed(1000 + 33'333u * i, static_cast<std::uint8_t>(i)));
  ASSERT_TRUE(wait_line("[streaming_loop] entered"));
  ASSERT_TRUE(test::eventually([&] { return frames_written(*track) >= 3; })) << log_->text();
  auto packets = track->packets();
  std::size_t payload = 0;
  std::vector<std::uint32_t> frame_stamps;
  for (auto& p : packets) {
    ASSERT_LE(p.size(), kRtpMtu);
    // The low seven bits of byte 1 hold the payload type.
    EXPECT_EQ(p[1] & 0x7f, 96);
    EXPECT_EQ(be32(p, 8), 0u);
    // The byte after the header is the VP8 payload descriptor, so only encoded frame bytes are
    // summed.
    payload += p.size() - kRtpHeaderSize - 1;
    // Only marked packets are taken, which gives one stamp per frame.
    if (p[1] & 0x80) frame_stamps.push_back(be32(p, 4));
  }
  ASSERT_EQ(frame_stamps.size(), 3u) << log_->text();
  EXPECT_EQ(frame_stamps[1] - frame_stamps[0], 2999u);
  EXPECT_EQ(frame_stamps[2] - frame_stamps[1], 2999u);
  // bytes_sent must equal the payload of all written packets.
  EXPECT_EQ(wait_bytes_sent(payload), payload) << "the compressed bytes of every written frame";
  EXPECT_EQ(matching("[streaming_loop] first frame -> ").size(), 1u);

  // The frame sender stays open, so this shows that the switch channel alone ends the loop.
  switch_tx_.reset();  // disconnect: the loop ends, then the writer
  EXPECT_TRUE(wait_line("[streaming_loop] writer exiting"));
  EXPECT_TRUE(failures_.get().empty());
}

TEST_F(RtpWriterTest, ThirtyFailedWritesAreToleratedAndTheThirtyFirstEndsTheStream) {
  auto track = std::make_shared<FakeTrack>();
  // The first 30 writes fail and the 31st succeeds, which ends the run just under the limit.
  track->fail_next(30);
  start(track);
  std::uint64_t pts = 0;
  // writes also counts the successful 31st.
  ASSERT_TRUE(feed_until([&] { return track->writes() >= 31; }, [&] { return feed(pts += 33'333, 3); }));
  ASSERT_TRUE(wait_writes(*track, 31));
  EXPECT_TRUE(failures_.get().empty());
  std::vector<std::string> logged;
  // Cutting at the colon drops the error text and keeps the run count; only counts 1, 2, 3, 10, 20
  // and 30 are logged.
  for (auto& l : matching("[streaming_loop] write_rtp err #")) logged.push_back(l.substr(0, l.find(':')));
  EXPECT_EQ(logged, (std::vector<std::string>{
                        "[streaming_loop] write_rtp err #1", "[streaming_loop] write_rtp err #2",
                        "[streaming_loop] write_rtp err #3", "[streaming_loop] write_rtp err #10",
                        "[streaming_loop] write_rtp err #20", "[streaming_loop] write_rtp err #30"}));

  // A fresh run of 31 ends the writer with "track-write"; the loop follows quietly.
  track->fail_next(1000);
  // 1000 is far more than a run needs, so every write from here fails.
  ASSERT_TRUE(
      feed_until([&] { return log_->has_line("[streaming_loop] write_rtp failing repeatedly; exiting"); },
                 [&] { return feed(pts += 33'333, 4); }));
  ASSERT_TRUE(wait_line("[streaming_loop] write_rtp failing repeatedly; exiting"));
  EXPECT_EQ(wait_failures(1), std::vector<std::string>{"track-write"});
  EXPECT_TRUE(matching("[streaming_loop] write_rtp err #31").empty()) << "the 31st is not logged as an error";
  // The loop learns that its writer is gone when it hands over the next frame.
  ASSERT_TRUE(feed_until([&] { return log_->has_line("[streaming_loop] rtp writer gone; exiting"); },
                         [&] { return feed(pts += 33'333, 1); }));
  EXPECT_TRUE(wait_line("[streaming_loop] rtp writer gone; exiting"));
  // Neither the loop's exit nor the later frames add a second report.
  EXPECT_EQ(failures_.get(), std::vector<std::string>{"track-write"}) << "one report only";
}

TEST_F(RtpWriterTest, OnlyFramesWithAWrittenPacketCountTheirFullLength) {
  auto track = std::make_shared<FakeTrack>();
  // Every packet of the first frame fails; of the second only its first packet.
  auto first_stamp = std::make_shared<std::optional<std::uint32_t>>();
  auto seen_frames = std::make_shared<int>(0);
  // The first packet seen fixes the first frame's timestamp. Bit 0x10 of the descriptor byte at
  // offset 12 marks a packet that starts a partition, which the predicate counts as a frame start,
  // so the second such packet is the second frame's first.
  track->fail_if([first_stamp, seen_frames](const RtpPacket& p) {
    std::uint32_t ts = be32(p, 4);
    if (!*first_stamp) *first_stamp = ts;
    bool starts_frame = (p[12] & 0x10) != 0;
    if (starts_frame) ++*seen_frames;
    return ts == **first_stamp || (*seen_frames == 2 && starts_frame);
  });
  start(track);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(feed(1000 + 33'333u * i, static_cast<std::uint8_t>(40 + i)));
  ASSERT_TRUE(test::eventually([&] { return frames_written(*track) >= 2; }));
  // The first frame has no written packet at all, so only the second and third show a written
  // marker.
  ASSERT_EQ(frames_written(*track), 2);
  // Written packets count, and so do the failed packets of the second frame, whose other packets
  // were written; the first frame, which failed entirely, counts nothing.
  std::size_t expected = 0;
  for (auto& p : track->packets()) expected += p.size() - kRtpHeaderSize - 1;
  for (auto& p : track->failed()) {
    if (be32(p, 4) != **first_stamp) expected += p.size() - kRtpHeaderSize - 1;
  }
  EXPECT_EQ(wait_bytes_sent(expected), expected);
  EXPECT_TRUE(failures_.get().empty());
}

TEST_F(RtpWriterTest, DroppedPacketsCountNeitherAsSentNorAsFailures) {
  auto track = std::make_shared<FakeTrack>();
  // The first 40 packets are dropped (as before the viewer is verified):
  // more than a failure run may hold. Of the frame that is partly dropped,
  // the rest is written, and it counts its full length.
  auto seen = std::make_shared<int>(0);
  // Counts every packet the track is handed, so the first 40 are dropped whatever frames they
  // belong to.
  track->drop_if([seen](const RtpPacket&) { return ++*seen <= 40; });
  start(track);
  std::uint64_t pts = 1000;
  std::uint8_t seed = 60;
  bool taken = true;
  ASSERT_TRUE(feed_until([&] { return track->dropped().size() >= 40 && frames_written(*track) >= 2; },
                         [&] { return taken = feed(pts += 33'333, seed++); }));
  ASSERT_TRUE(taken) << "the writer stopped taking frames: " << log_->text();
  std::set<std::uint32_t> written_frames;
  // Frames are told apart by their RTP timestamp.
  for (auto& p : track->packets()) written_frames.insert(be32(p, 4));
  std::size_t expected = 0;
  for (auto& p : track->packets()) expected += p.size() - kRtpHeaderSize - 1;
  for (auto& p : track->dropped()) {
    // A dropped packet counts only when its frame also has a written packet.
    if (written_frames.count(be32(p, 4))) expected += p.size() - kRtpHeaderSize - 1;
  }
  EXPECT_GT(expected, 0u);
  EXPECT_EQ(wait_bytes_sent(expected), expected) << "only frames with a written packet count";
  EXPECT_TRUE(matching("[streaming_loop] write_rtp err #").empty()) << "a dropped packet is no failed write";
  EXPECT_TRUE(failures_.get().empty());
}

TEST_F(RtpWriterTest, ATrackWithoutPayloaderEndsAtOnceAndStopsTheCapture) {
  auto track = std::make_shared<FakeTrack>("video/H264");
  start(track);
  ASSERT_TRUE(wait_line("[streaming_loop] no payloader for track codec: unsupported codec video/H264"));
  // The only report is "internal", and the capturer's receiver is dropped, which shows as a closed
  // sender; "writer exiting" is never logged.
  EXPECT_EQ(wait_failures(1), std::vector<std::string>{"internal"});
  EXPECT_TRUE(test::eventually([&] { return frames_tx_->is_closed(); })) << "the capturer must be dropped";
  EXPECT_FALSE(log_->has_line("[streaming_loop] writer exiting"));
}

}  // namespace
}  // namespace tuvra
