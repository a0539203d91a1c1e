/*
 * Runs streaming_loop on a plain thread against a fake capturer, a fake clock and real VP8
 * encoders. The tests check what it encodes, logs and reports as failures. The fixture wires a
 * capture channel, a switch channel, the encoded-frame queue, the shared counters and stats, an
 * input callback and a stop token into StreamingLoopInputs. Tests feed frames through FakeCapture
 * and read results with next_encoded. The loop's end is detected from its log lines. TearDown
 * closes the switch sender before joining, which ends a loop that a test left running.
 */
#include "media/streaming_loop.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "support/debug_log_capture.hpp"
#include "support/fake_app.hpp"
#include "support/patience.hpp"

namespace tuvra {
namespace {

using namespace std::chrono_literals;

// Stands in for the session's input: records every rectangle the loop asks
// for, and can hold the caller, as a slow X server or a held input lock would.
struct InputRequests {
  // The loop thread appends through the callback while the test reads through seen, so both go
  // through this lock.
  std::mutex mutex;
  std::vector<std::array<std::int64_t, 4>> rects;

  RebuildInput callback() {
    return [this](std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h) {
      std::lock_guard lock(mutex);
      rects.push_back({x, y, w, h});
    };
  }
  // Returns a copy taken under the lock, so the caller can compare it while the loop keeps
  // running.
  std::vector<std::array<std::int64_t, 4>> seen() {
    std::lock_guard lock(mutex);
    return rects;
  }
};

std::vector<std::uint8_t> frame_bytes(std::uint32_t w, std::uint32_t h, std::uint8_t seed) {
  // The size is computed in size_t so w*h*4 cannot wrap in 32 bits; 32×32 gives 4096 bytes, the
  // "expected 4096" in the encode error line.
  std::vector<std::uint8_t> px(static_cast<std::size_t>(w) * h * 4);
  // The seed shifts the byte pattern, so frames with different seeds differ.
  for (std::size_t i = 0; i < px.size(); ++i) px[i] = static_cast<std::uint8_t>(i * 7 + seed * 13);
  return px;
}

// A fake capturer: the test holds the sending end of its frame channel.
struct FakeCapture {
  // Held in an optional so a test can reset it to close the capture channel.
  std::optional<rt::Sender<CapturedFrame>> tx;
  std::uint32_t width, height;

  static std::pair<FakeCapture, ScreenCapturer> make(std::uint32_t w, std::uint32_t h) {
    // Capacity 4: send_blocking stalls once the loop is four frames behind.
    auto [tx, rx] = rt::channel<CapturedFrame>(4);
    return {FakeCapture{std::move(tx), w, h}, ScreenCapturer{std::move(rx), {}, w, h}};
  }
  void send(std::vector<std::uint8_t> data, std::uint64_t pts) {
    ASSERT_TRUE(tx->send_blocking(CapturedFrame{std::move(data), pts})) << "the loop dropped its capturer";
  }
  // The pts, cut to 8 bits, also serves as the seed, so consecutive frames differ.
  void send_good(std::uint64_t pts) { send(frame_bytes(width, height, static_cast<std::uint8_t>(pts)), pts); }
};

class StreamingLoopTest : public ::testing::Test {
 public:
  // One log capture serves the whole suite; SetUp clears it before each test.
  static void SetUpTestSuite() { log_ = new test::DebugLogCapture(); }
  static void TearDownTestSuite() { delete log_; }

  void SetUp() override {
    log_->clear();
    // Each test starts its fake clock at 100 s; only advance moves it.
    now_ns_ = std::chrono::nanoseconds(100s).count();
  }
  void TearDown() override {
    // Closing the switch sender ends a loop that is still running; without it the join could wait
    // forever.
    switch_tx_.reset();
    if (thread_.joinable()) thread_.join();
  }

  MonotonicClock clock() {
    // now_ns_ is atomic because the loop thread reads the time the test thread writes.
    return [this] { return SteadyTime(std::chrono::nanoseconds(now_ns_.load())); };
  }
  void advance(std::chrono::milliseconds d) { now_ns_ += std::chrono::nanoseconds(d).count(); }

  Vp8Encoder encoder(std::uint32_t w, std::uint32_t h) {
    // The encoder shares the loop's fake clock, so its timing follows the test's time and not the
    // wall clock.
    auto enc = Vp8Encoder::create(w, h, 2000, clock());
    EXPECT_TRUE(enc.has_value());
    return std::move(*enc);
  }

  // Starts the loop on a plain thread with a capturer of that size (32 × 32
  // unless given) and, unless told otherwise, an encoder at 2000 kbit/s.
  FakeCapture start(bool with_encoder = true, std::uint32_t width = 32, std::uint32_t height = 32) {
    auto [fake, capturer] = FakeCapture::make(width, height);
    std::optional<Vp8Encoder> enc;
    if (with_encoder) enc.emplace(encoder(width, height));
    auto [switch_tx, switch_rx] = rt::channel<SwitchMessage>(kSwitchChannelCapacity);
    auto [frame_tx, frame_rx] = rt::channel<EncodedFrame>(kEncodedFrameQueueCapacity);
    // The fixture keeps the switch sender and the frame receiver, so tests can send switches, read
    // frames, or close either end.
    switch_tx_.emplace(std::move(switch_tx));
    encoded_.emplace(std::move(frame_rx));
    StreamingLoopInputs inputs{std::move(capturer),
                               std::move(enc),
                               std::move(switch_rx),
                               bytes_,
                               std::move(frame_tx),
                               stats_,
                               streaming_failed_callback(app_),
                               input_.callback(),
                               stop_.get_token(),
                               StreamingLoopConfig{clock(), 20ms, 2s}};
    thread_ = std::thread([inputs = std::move(inputs)]() mutable { streaming_loop(std::move(inputs)); });
    return std::move(fake);
  }

  // Waits up to kPatience for a frame. On a timeout it records a failure and returns an empty
  // frame, so callers' checks fail instead of hanging.
  EncodedFrame next_encoded() {
    auto item = encoded_->recv_blocking_for(test::kPatience);
    if (!item) {
      ADD_FAILURE() << "no encoded frame";
      return {};
    }
    return std::move(*item);
  }
  // A frame is a keyframe when its first packet is flagged; an empty frame is not one.
  static bool is_keyframe(const EncodedFrame& f) { return !f.packets.empty() && f.packets[0].keyframe; }

  bool loop_ended() {
    // The end is seen only in the log, from a line ending in "exiting\n" or "capture channel
    // closed\n". The thread is joined only then; otherwise TearDown is left to end it.
    bool ended = test::eventually([&] {
      auto text = log_->text();
      return text.find("exiting\n") != std::string::npos ||
             text.find("capture channel closed\n") != std::string::npos;
    });
    if (ended) thread_.join();
    return ended;
  }

  bool wait_for_line(const std::string& line) {
    return test::eventually([&] { return log_->has_line(line); });
  }

  std::vector<std::string> failure_reasons() const {
    std::vector<std::string> out;
    // One JSON string for each streaming-failed payload, in the order the events were raised.
    for (const auto& e : app_->events_named("streaming-failed")) out.push_back(e.payload.dump());
    return out;
  }

  static inline test::DebugLogCapture* log_ = nullptr;
  std::atomic<std::int64_t> now_ns_{0};
  std::shared_ptr<test::FakeApp> app_ = std::make_shared<test::FakeApp>();
  InputRequests input_;
  std::stop_source stop_;
  // Shared with the loop: tests set keyframe requests, bitrate targets and connections through it
  // while the loop runs.
  std::shared_ptr<StreamCountersState> bytes_ = std::make_shared<StreamCountersState>();
  std::shared_ptr<StreamStats> stats_ = std::make_shared<StreamStats>();
  std::optional<rt::Sender<SwitchMessage>> switch_tx_;
  std::optional<rt::Receiver<EncodedFrame>> encoded_;
  std::thread thread_;
};

TEST_F(StreamingLoopTest, ThirtyEncodeFailuresAreToleratedTheThirtyFirstEndsTheStream) {
  FakeCapture cap = start();
  const std::vector<std::uint8_t> short_frame(5);
  // Each 5-byte frame is too small for 32×32 BGRA, so each encode fails. Thirty failures in a row
  // leave the stream up, and the good frame that follows ends the run.
  for (int i = 0; i < 30; ++i) cap.send(short_frame, i);
  cap.send_good(100);
  EXPECT_FALSE(next_encoded().packets.empty());
  EXPECT_TRUE(failure_reasons().empty());

  // A new run of 31 failures: the 31st ends the stream with the reason "encode".
  for (int i = 0; i < 31; ++i) cap.send(short_frame, 200 + i);
  ASSERT_TRUE(app_->wait_for("streaming-failed", 1, 10s));
  ASSERT_TRUE(loop_ended());
  EXPECT_EQ(failure_reasons(), std::vector<std::string>{R"({"reason":"encode"})"});

  // Failures 1, 2, 3, 10, 20 and 30 of each run are logged, the 31st is not.
  const std::string log = log_->text();
  auto logged = [&](int n) {
    return log_->has_line(fmt::format(
        "[streaming_loop] vp8 encode error #{} (frame 5 bytes): BGRA buffer too small: expected 4096, got 5",
        n));
  };
  for (int n = 1; n <= 31; ++n) {
    // Within one run, failures 1 to 3, 10, 20 and 30 are logged.
    const bool want = n <= 3 || n == 10 || n == 20 || n == 30;
    EXPECT_EQ(logged(n), want) << "failure #" << n;
  }
  auto count = [&](const std::string& s) {
    std::size_t n = 0;
    for (auto p = log.find(s); p != std::string::npos; p = log.find(s, p + 1)) ++n;
    return n;
  };
  // "#30 " appears once for each run, which shows the numbering restarted after the good frame.
  EXPECT_EQ(count("vp8 encode error #30 "), 2u) << "the success did not restart the run";
  EXPECT_TRUE(log_->has_line("[streaming_loop] encode failing repeatedly; exiting"));
  // The first frame is logged when it arrives, even though its encode failed.
  EXPECT_TRUE(log_->has_line("[streaming_loop] FIRST FRAME received: 5 bytes, pts=0"));
}

TEST_F(StreamingLoopTest, KeyframeRequestsWithinASecondOfTheLastKeyframeAreDropped) {
  FakeCapture cap = start();
  // The loop reports packets from the shared stats, so setting 7 here shows up as packets=7 in the
  // statistics line.
  stats_->packets = 7;
  cap.send_good(0);
  EXPECT_TRUE(is_keyframe(next_encoded())) << "the first frame";

  // At 0.9 s, less than a second after the first keyframe, the request is dropped.
  advance(900ms);
  bytes_->keyframe_requested = true;
  cap.send_good(1);
  EXPECT_FALSE(is_keyframe(next_encoded())) << "request 0.9 s after the keyframe";
  // A dropped request is cleared, not kept for a later frame.
  EXPECT_FALSE(bytes_->keyframe_requested.load()) << "the dropped request was kept";

  // 0.9 + 0.3 = 1.2 s since the keyframe, so this request is honoured.
  advance(300ms);
  bytes_->keyframe_requested = true;
  cap.send_good(2);
  EXPECT_TRUE(is_keyframe(next_encoded())) << "request 1.2 s after the keyframe";

  advance(100ms);
  cap.send_good(3);
  EXPECT_FALSE(is_keyframe(next_encoded()));

  // A new connection forces one at once, whatever the time since the last.
  advance(100ms);
  // Noting a connection sets peer_connected. The loop forces a keyframe at once and clears the
  // flag.
  bytes_->note_connection_type(true);
  cap.send_good(4);
  EXPECT_TRUE(is_keyframe(next_encoded())) << "peer connected";
  EXPECT_FALSE(bytes_->peer_connected.load());
  EXPECT_TRUE(log_->has_line("[streaming_loop] peer connected — forcing a keyframe"));
  // Frames are counted from 1: the keyframe honoured at 1.2 s is the third frame. The second
  // frame, whose request was dropped, logs none.
  EXPECT_TRUE(log_->has_line("[streaming_loop] keyframe emitted at frame 3"));
  EXPECT_FALSE(log_->has_line("[streaming_loop] keyframe emitted at frame 2"));

  // 2.5 s after the loop began: one statistics line for the six frames.
  advance(1100ms);
  cap.send_good(5);
  next_encoded();
  // The line follows the hand-over of the frame.
  EXPECT_TRUE(
      wait_for_line("[streaming_loop] alive: frames=6 packets=7 write_failures=0 encode_failures=0 "
                    "fps=2.4 avg_encode_ms=0.0"))
      << log_->text();

  // Closing the only switch sender ends an active loop with the disconnect line.
  switch_tx_.reset();
  ASSERT_TRUE(loop_ended());
  EXPECT_TRUE(log_->has_line("[streaming_loop] switch channel closed (disconnect_streaming); exiting"));
  EXPECT_TRUE(failure_reasons().empty());
}

// Waits until the loop has dropped the capture receiver.
bool closed(const rt::Sender<CapturedFrame>& tx) {
  return test::eventually([&] { return tx.is_closed(); });
}

TEST_F(StreamingLoopTest, StopAndReplaceSwitchMonitors) {
  FakeCapture cap = start();
  cap.send_good(0);
  next_encoded();

  // A stop whose requester no longer waits still leaves the loop idle.
  {
    auto [ack_tx, ack_rx] = rt::oneshot<std::monostate>();
    // The receiver is destroyed at the closing brace, so the loop's acknowledgement may find no
    // one waiting. The stop must still drop the capturer.
    auto gone = std::move(ack_rx);
    ASSERT_TRUE(switch_tx_->send_blocking(SwitchMessage{SwitchMessage::Stop{std::move(ack_tx)}}));
  }
  EXPECT_TRUE(closed(*cap.tx)) << "the capturer was kept after a stop";
  EXPECT_TRUE(log_->has_line("[streaming_loop] stop request — dropping capturer"));

  auto [fake, capturer] = FakeCapture::make(48, 36);
  ASSERT_TRUE(switch_tx_->send_blocking(
      SwitchMessage{SwitchMessage::Replace{std::move(capturer), encoder(48, 36), -48, 10, 48, 36}}));
  fake.send_good(7);
  EncodedFrame first = next_encoded();
  ASSERT_TRUE(is_keyframe(first)) << "a new encoder starts with a keyframe";
  EXPECT_EQ(first.pts_us, 7u);
  // In a VP8 keyframe, bytes 6 and 7 hold the width little-endian, after the 3-byte frame tag and
  // the 3-byte start code.
  EXPECT_EQ(first.packets[0].data[6] | (first.packets[0].data[7] << 8), 48) << "not the new encoder's width";
  EXPECT_TRUE(log_->has_line("[streaming_loop] replace -> 48x36 @ (-48,10)"));
  EXPECT_EQ(input_.seen(), (std::vector<std::array<std::int64_t, 4>>{{-48, 10, 48, 36}}))
      << "the new monitor's input is asked for once";

  // An acknowledged stop: capturer and encoder are gone when the answer comes.
  auto [ack_tx, ack_rx] = rt::oneshot<std::monostate>();
  ASSERT_TRUE(switch_tx_->send_blocking(SwitchMessage{SwitchMessage::Stop{std::move(ack_tx)}}));
  // The acknowledgement comes only after the capturer is dropped, so its sender is already closed
  // here.
  ASSERT_TRUE(ack_rx.recv_blocking().has_value()) << "no acknowledgement";
  EXPECT_TRUE(fake.tx->is_closed()) << "the capturer outlived the acknowledgement";

  // Idle again, then the switch channel closes: a quiet end.
  auto [ack2_tx, ack2_rx] = rt::oneshot<std::monostate>();
  ASSERT_TRUE(switch_tx_->send_blocking(SwitchMessage{SwitchMessage::Stop{std::move(ack2_tx)}}));
  ASSERT_TRUE(ack2_rx.recv_blocking().has_value());
  switch_tx_.reset();
  ASSERT_TRUE(loop_ended());
  EXPECT_TRUE(log_->has_line("[streaming_loop] switch channel closed while idle; exiting"));
  EXPECT_TRUE(failure_reasons().empty());
  // After the loop ends, the encoded-frame queue reports Closed rather than timing out.
  EXPECT_EQ(encoded_->recv_blocking_for(test::kPatience).error(), rt::TryRecvError::Closed)
      << "writer queue left open";
}

// A monitor switch keeps a sender of the switch channel while it starts its
// capture; the session's end must still end the loop, idle or not, and what
// the switch sends afterwards finds no loop and asks for no input.
TEST_F(StreamingLoopTest, TheSessionsStopEndsTheLoopWhileASwitchHoldsASender) {
  for (bool idle : {false, true}) {
    SCOPED_TRACE(idle ? "idle" : "active");
    log_->clear();
    // Each round needs a new stop source, because the previous one has already been asked to stop.
    stop_ = std::stop_source();
    FakeCapture cap = start();
    cap.send_good(0);
    next_encoded();
    if (idle) {
      auto [ack_tx, ack_rx] = rt::oneshot<std::monostate>();
      ASSERT_TRUE(switch_tx_->send_blocking(SwitchMessage{SwitchMessage::Stop{std::move(ack_tx)}}));
      ASSERT_TRUE(ack_rx.recv_blocking().has_value());
    }
    // This copy keeps the switch channel open, so only the stop token can end the loop.
    rt::Sender<SwitchMessage> held = *switch_tx_;
    stop_.request_stop();
    ASSERT_TRUE(loop_ended()) << log_->text();
    auto [fake, capturer] = FakeCapture::make(48, 36);
    // The send fails because the loop's receiver is gone, and no input rectangle is requested.
    EXPECT_FALSE(held.send_blocking(
        SwitchMessage{SwitchMessage::Replace{std::move(capturer), encoder(48, 36), 0, 0, 48, 36}}))
        << "a loop outlived its session";
    EXPECT_TRUE(input_.seen().empty());
    EXPECT_TRUE(failure_reasons().empty());
  }
}

// Noise that no earlier frame predicts: its encoded size is whatever the
// rate allows.
std::vector<std::uint8_t> noise_frame(std::uint32_t w, std::uint32_t h, std::uint32_t& state) {
  std::vector<std::uint8_t> px(static_cast<std::size_t>(w) * h * 4);
  for (auto& byte : px) {
    // A xorshift step with shifts 13, 17 and 5. The state is passed by reference, so each frame
    // continues the sequence and differs from the last.
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    byte = static_cast<std::uint8_t>(state);
  }
  return px;
}

TEST_F(StreamingLoopTest, BitrateTargetReachesTheRunningEncoder) {
  // Small enough that noise fits 150 kbit/s at the coarsest quantiser.
  constexpr std::uint32_t kWidth = 96, kHeight = 72;
  // One frame every 33,333 µs is 30 fps; at 150 kbit/s that allows about 150000 / 8 / 30 = 625
  // bytes a frame.
  constexpr std::uint64_t kFrameUs = 33'333;
  struct Case {
    std::uint32_t target_kbps;
    bool shrinks;
  };
  // A target of 0 is expected to leave the encoded size as it was; 150 is expected to shrink it.
  for (const Case c : {Case{0, false}, Case{150, true}}) {
    SCOPED_TRACE(c.target_kbps);
    log_->clear();
    // Reset before each start, so the previous case's target does not reach the new loop.
    bytes_->target_kbps = 0;
    FakeCapture cap = start(true, kWidth, kHeight);
    // The seed must be nonzero, because a xorshift state of zero stays zero.
    std::uint32_t seed = 2463534242u;
    std::uint64_t pts = 0;
    // The mean encoded size of the last `measured` of `frames` frames.
    auto mean_size = [&](int frames, int measured) {
      std::size_t total = 0;
      for (int i = 0; i < frames; ++i) {
        cap.send(noise_frame(kWidth, kHeight, seed), pts);
        pts += kFrameUs;
        EncodedFrame f = next_encoded();
        if (f.packets.empty()) return std::size_t{0};  // nothing came: already a failure
        // Early frames are warm-up; only the last `measured` frames count toward the mean.
        if (i < frames - measured) continue;
        for (const auto& p : f.packets) total += p.data.size();
      }
      return total / static_cast<std::size_t>(measured);
    };
    const std::size_t before = mean_size(30, 15);
    bytes_->target_kbps = c.target_kbps;
    // A longer run with a wider window gives the encoder time to settle at the new rate before
    // measuring.
    const std::size_t after = mean_size(60, 20);
    if (c.shrinks) {
      // Shrinking means the new mean is below a quarter of the old; unchanged means it stays above
      // three quarters.
      EXPECT_LT(after * 4, before) << "before " << before << " bytes, after " << after;
    } else {
      EXPECT_GT(after * 4, before * 3) << "before " << before << " bytes, after " << after;
    }
    EXPECT_FALSE(log_->text().contains("bitrate retarget failed")) << log_->text();
    switch_tx_.reset();
    ASSERT_TRUE(loop_ended());
  }
}

TEST_F(StreamingLoopTest, ExitReasons) {
  struct Case {
    const char* name;
    bool with_encoder;
    std::function<void(StreamingLoopTest&, FakeCapture&)> cause;
    const char* log_line;
    std::vector<std::string> reasons;
  };
  const Case cases[] = {
      {"writer gone",
       true,
       [](StreamingLoopTest& t, FakeCapture& cap) {
         // Dropping the frame receiver leaves the next encoded frame nowhere to go; the loop exits
         // without raising a failure.
         t.encoded_.reset();
         cap.send_good(1);
       },
       "[streaming_loop] rtp writer gone; exiting",
       {}},
      {"capture ended",
       true,
       [](StreamingLoopTest& t, FakeCapture& cap) {
         cap.send_good(1);
         t.next_encoded();
         // Closing the capture channel after one frame ends the loop with the reason "capture".
         cap.tx.reset();
       },
       "[streaming_loop] next_frame Err after 1 frames: capture channel closed",
       {R"({"reason":"capture"})"}},
      {"no encoder",
       false,
       [](StreamingLoopTest&, FakeCapture&) {},
       "[streaming_loop] capturer/encoder unexpectedly absent in active branch; exiting",
       {R"({"reason":"internal"})"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_->clear();
    // A fresh app for each case keeps failure events from building up across cases.
    app_ = std::make_shared<test::FakeApp>();
    FakeCapture cap = start(c.with_encoder);
    c.cause(*this, cap);
    ASSERT_TRUE(loop_ended());
    EXPECT_TRUE(log_->has_line(c.log_line)) << log_->text();
    EXPECT_EQ(failure_reasons(), c.reasons);
    // Closes the switch sender, so a loop still running from this case ends before the next start
    // replaces the thread.
    switch_tx_.reset();
  }
}

}  // namespace
}  // namespace tuvra
