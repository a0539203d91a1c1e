#include "media/rtp_writer.hpp"

#include <fmt/format.h>
#include <malloc.h>

#include <algorithm>

#include "log/debug_log.hpp"
#include "media/failure_run.hpp"
#include "rt/blocking_pool.hpp"
#include "rt/oneshot.hpp"

namespace tuvra {

std::uint32_t timestamp_step(bool has_last, std::uint64_t last_pts_us, std::uint64_t pts_us) {
  if (!has_last) return 0;
  if (pts_us <= last_pts_us) return kRepeatedPtsTicks;
  std::uint64_t gap = std::min(pts_us - last_pts_us, kMaxFrameGapUs);
  return static_cast<std::uint32_t>(std::max<std::uint64_t>(gap * kVideoClockRate / 1'000'000, 1));
}

PacketizerState make_packetizer(std::shared_ptr<const Payloader> payloader, const RandomSource& random) {
  return PacketizerState{
      false, 0,
      RtpPacketizer(kRtpMtu, kRtpPayloadType, kRtpSsrc, std::move(payloader), kVideoClockRate, random)};
}

std::expected<std::vector<RtpPacket>, std::string> packetize_frame(PacketizerState& state,
                                                                   std::uint64_t pts_us,
                                                                   std::span<const std::uint8_t> frame) {
  std::uint32_t step = timestamp_step(state.has_last, state.last_pts_us, pts_us);
  state.has_last = true;
  state.last_pts_us = pts_us;
  state.packetizer.skip_samples(step);
  return state.packetizer.packetize(frame, 0);
}

namespace {

std::uint32_t rtp_timestamp(const RtpPacket& p) {
  return p.size() < kRtpHeaderSize
             ? 0
             : (std::uint32_t{p[4]} << 24) | (std::uint32_t{p[5]} << 16) | (std::uint32_t{p[6]} << 8) | p[7];
}

void report(const StreamingFailedCallback& on_failure, std::string_view reason) {
  if (on_failure && *on_failure) (*on_failure)(reason);
}

}  // namespace

namespace {

// The writer's packetizer and counters between frames.
struct FrameWriter {
  std::shared_ptr<VideoTrack> track;
  std::shared_ptr<StreamCountersState> bytes;
  std::shared_ptr<StreamStats> stats;
  PacketizerState state;
  std::uint64_t frames = 0;
  FailureRun write_run{};

  // Writes one queue item; the failure reason that ends the writer, if any.
  rt::Task<std::optional<std::string_view>> write(EncodedFrame item) {
    ++frames;
    for (const auto& encoded : item.packets) {
      auto packets = packetize_frame(state, item.pts_us, encoded.data);
      if (!packets) {
        debug_log(fmt::format("[streaming_loop] packetize failed: {}", packets.error()));
        co_return "internal";
      }
      if (frames == 1 && !packets->empty()) {
        debug_log(fmt::format("[streaming_loop] first frame -> {} rtp packets, ts={}", packets->size(),
                              rtp_timestamp(packets->front())));
      }
      bool written = false;
      for (auto& packet : *packets) {
        auto result = co_await track->write_rtp(std::move(packet));
        // A packet dropped before the viewer may have it is no failure, and
        // no byte of it was sent.
        if (result && *result == RtpWrite::Dropped) continue;
        if (result) {
          stats->packets.fetch_add(1);
          written = true;
          write_run.reset();
          stats->write_failures.store(0);
          continue;
        }
        const auto failure = write_run.fail();
        stats->write_failures.store(failure.count);
        if (failure.worth_logging) {
          debug_log(fmt::format("[streaming_loop] write_rtp err #{}: {}", failure.count, result.error()));
        }
        if (failure.ends_stream) {
          debug_log("[streaming_loop] write_rtp failing repeatedly; exiting");
          co_return "track-write";
        }
      }
      if (written) bytes->bytes_sent.fetch_add(encoded.data.size());
    }
    co_return std::nullopt;
  }
};

// Starts the streaming loop on the blocking pool; the receiver learns its end
// and whether it ended by an exception.
rt::OneshotReceiver<bool> start_loop(StreamingLoopInputs inputs) {
  auto [done_tx, done_rx] = rt::oneshot<bool>();
  auto job = std::make_shared<std::pair<StreamingLoopInputs, rt::OneshotSender<bool>>>(std::move(inputs),
                                                                                       std::move(done_tx));
  rt::post_blocking([job] {
    bool crashed = false;
    try {
      streaming_loop(std::move(job->first));
    } catch (...) {
      crashed = true;
    }
    (void)std::move(job->second).send(crashed);
  });
  return std::move(done_rx);
}

}  // namespace

namespace {

struct WriterArgs {
  std::shared_ptr<VideoTrack> video_track;
  ScreenCapturer capturer;
  Vp8Encoder encoder;
  rt::Receiver<SwitchMessage> switch_rx;
  std::shared_ptr<StreamCountersState> bytes_state;
  StreamingFailedCallback on_failure;
  RebuildInput rebuild_input;
  std::stop_token stop;
  StreamingLoopConfig loop_config;
};

rt::Task<void> run_writer(std::unique_ptr<WriterArgs> args) {
  debug_log("[streaming_loop] entered");
  auto on_failure = args->on_failure;
  auto payloader = payloader_for(args->video_track->codec_mime_type());
  if (!payloader) {
    debug_log(fmt::format("[streaming_loop] no payloader for track codec: {}", payloader.error()));
    report(on_failure, "internal");
    co_return;  // the inputs go with args: capture and encoder stop
  }
  FrameWriter writer{std::move(args->video_track), args->bytes_state, std::make_shared<StreamStats>(),
                     make_packetizer(std::move(*payloader))};
  auto [frame_tx, frame_rx] = rt::channel<EncodedFrame>(kEncodedFrameQueueCapacity);
  auto loop_done = start_loop(StreamingLoopInputs{
      std::move(args->capturer), std::move(args->encoder), std::move(args->switch_rx),
      std::move(args->bytes_state), std::move(frame_tx), writer.stats, on_failure,
      std::move(args->rebuild_input), std::move(args->stop), std::move(args->loop_config)});
  args.reset();

  for (;;) {
    auto item = co_await frame_rx.recv();
    if (!item) break;
    if (auto reason = co_await writer.write(std::move(*item))) {
      // The loop notices the closed queue at its next send and ends quietly.
      report(on_failure, *reason);
      co_return;
    }
  }

  auto crashed = co_await loop_done.recv();
  if (!crashed || *crashed) {
    debug_log("[streaming_loop] capture/encode thread panicked");
    report(on_failure, "internal");
  }
  debug_log("[streaming_loop] writer exiting");
  // The encoder's and the capture's buffers were freed by threads of the
  // blocking pool, into arenas glibc keeps; give the pages back, so memory
  // stays flat from one session to the next.
  malloc_trim(0);
}

}  // namespace

// Not a coroutine itself: the arguments travel in one heap block, which keeps
// the coroutine frame small.
rt::Task<void> streaming_loop_writer(std::shared_ptr<VideoTrack> video_track, ScreenCapturer capturer,
                                     Vp8Encoder encoder, rt::Receiver<SwitchMessage> switch_rx,
                                     std::shared_ptr<StreamCountersState> bytes_state,
                                     StreamingFailedCallback on_failure, RebuildInput rebuild_input,
                                     std::stop_token stop, StreamingLoopConfig loop_config) {
  return run_writer(std::make_unique<WriterArgs>(
      WriterArgs{std::move(video_track), std::move(capturer), std::move(encoder), std::move(switch_rx),
                 std::move(bytes_state), std::move(on_failure), std::move(rebuild_input), std::move(stop),
                 std::move(loop_config)}));
}

}  // namespace tuvra
