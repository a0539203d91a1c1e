/*
 * Runs one session's capture-and-encode cycle. StreamingLoop::run waits on the switch channel
 * while it has no capturer; while active it polls the channel before each frame, and handle_frame
 * applies pending counter requests, encodes the frame and queues its packets for the writer.
 * apply_switch_message drops or swaps the capturer and encoder in place, and apply resets the
 * encode failure run after each switch. streaming_loop runs the loop to its Exit, writes the
 * exit's log line if it has one, and calls on_failure at most once, only for an exit that carries
 * a reason.
 */
#include "media/streaming_loop.hpp"

#include <fmt/format.h>

#include "log/debug_log.hpp"
#include "media/failure_run.hpp"

namespace tuvra {
namespace {

constexpr std::string_view kLoopLogTarget = "tuvra_sharer";
constexpr std::string_view kCaptureChannelClosed = "capture channel closed";
constexpr std::string_view kClosedWhileIdle = "[streaming_loop] switch channel closed while idle; exiting";
constexpr std::string_view kClosedWhileActive =
    "[streaming_loop] switch channel closed (disconnect_streaming); exiting";

// Truncates toward zero: 1.9 ms adds 1900 and 999 ns adds 0.
std::uint64_t whole_micros(std::chrono::steady_clock::duration d) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
}

// How the loop ended, with the page's reason where it has one.
struct Exit {
  // Empty when the line is already logged elsewhere, as for a closed capture channel.
  std::string_view log_line;
  std::string_view reason;  // empty: nothing reported
};

class StreamingLoop {
 public:
  explicit StreamingLoop(StreamingLoopInputs& in) : in_(in), window_start_(in.config.clock()) {}

  // Each pass handles at most one switch message or one frame, so a waiting message is always
  // taken before the next frame is encoded.
  Exit run() {
    for (;;) {
      if (!in_.capturer) {
        // Idle: a switch that outlived its session may still hold a sender,
        // so the session's stop is looked at between waits.
        if (in_.stop.stop_requested()) return {kClosedWhileIdle, {}};
        auto message = in_.switch_rx.recv_blocking_for(in_.config.frame_wait);
        if (!message) {
          // Empty only means the wait timed out; the next pass looks at the stop token again.
          if (message.error() == rt::TryRecvError::Empty) continue;
          return {kClosedWhileIdle, {}};
        }
        apply(std::move(*message));
        continue;
      }
      // The stop token comes before the channel, so an ended session leaves even with a message
      // waiting.
      if (in_.stop.stop_requested()) return {kClosedWhileActive, {}};
      auto pending = in_.switch_rx.try_recv();
      if (pending) {
        apply(std::move(*pending));
        continue;
      }
      // The error is Empty or Closed here, and only Closed ends the loop.
      if (pending.error() == rt::TryRecvError::Closed) return {kClosedWhileActive, {}};
      // Guards the dereferences in handle_frame and apply_requests; the page is told "internal".
      if (!in_.capturer || !in_.encoder) {
        return {"[streaming_loop] capturer/encoder unexpectedly absent in active branch; exiting",
                "internal"};
      }
      // The bounded wait keeps the stop token and switch channel checked at least every frame_wait
      // while frames stall.
      auto frame = in_.capturer->frames.recv_blocking_for(in_.config.frame_wait);
      if (!frame) {
        if (frame.error() == rt::TryRecvError::Empty) continue;
        debug_log(fmt::format("[streaming_loop] next_frame Err after {} frames: {}", frames_,
                              kCaptureChannelClosed));
        return {{}, "capture"};
      }
      if (auto exit = handle_frame(std::move(*frame))) return *exit;
    }
  }

 private:
  // Stop messages still go through after the session ends, so their acknowledgement is sent and
  // the capturer and encoder are released. The failure run restarts with each new encoder.
  void apply(SwitchMessage message) {
    // A monitor switch that arrives after the session ended shows nothing.
    if (in_.stop.stop_requested() && std::holds_alternative<SwitchMessage::Replace>(message.value)) return;
    apply_switch_message(std::move(message), in_.capturer, in_.encoder, in_.rebuild_input);
    encode_failures_.reset();
  }

  // Each one-shot flag is taken with exchange(false), so a request raised during an encode waits
  // for the next frame. A viewer request that is not yet due is dropped, not kept. A target of 0
  // means none yet. A failed retarget leaves the target differing, so it is tried again on the
  // next frame.
  void apply_requests(Vp8Encoder& encoder) {
    StreamCountersState& bytes = *in_.bytes_state;
    if (bytes.peer_connected.exchange(false)) {
      debug_log("[streaming_loop] peer connected — forcing a keyframe");
      encoder.force_keyframe = true;
    }
    if (bytes.keyframe_requested.exchange(false)) {
      // Whole seconds count: a keyframe 0.99 s ago truncates to 0 s and is not due; 1.4 s ago
      // counts as 1 s and is.
      const bool due = !encoder.last_keyframe ||
                       std::chrono::duration_cast<std::chrono::seconds>(
                           in_.config.clock() - *encoder.last_keyframe) >= std::chrono::seconds(1);
      if (due) encoder.force_keyframe = true;
    }
    const std::uint32_t target = bytes.target_kbps.load();
    if (target != 0 && target != encoder.bitrate_kbps()) {
      if (auto changed = encoder.set_bitrate(target); !changed) {
        TLOG_WARN(kLoopLogTarget, "[streaming_loop] bitrate retarget failed: {}", changed.error());
      }
    }
  }

  // Returns an Exit only when the stream must end. A failed encode skips the frame until
  // FailureRun reports ends_stream.
  std::optional<Exit> handle_frame(CapturedFrame frame) {
    ++frames_;
    if (frames_ == 1) {
      debug_log(fmt::format("[streaming_loop] FIRST FRAME received: {} bytes, pts={}", frame.data.size(),
                            frame.pts_us));
    }
    Vp8Encoder& encoder = *in_.encoder;
    // Taken before apply_requests, so time spent changing the bitrate counts as encode time.
    const auto t0 = in_.config.clock();
    apply_requests(encoder);
    auto packets = encoder.encode_bgra(frame.data, frame.pts_us);
    if (!packets) {
      const auto failure = encode_failures_.fail();
      if (failure.ends_stream) return Exit{"[streaming_loop] encode failing repeatedly; exiting", "encode"};
      if (failure.worth_logging) {
        debug_log(fmt::format("[streaming_loop] vp8 encode error #{} (frame {} bytes): {}", failure.count,
                              frame.data.size(), packets.error()));
      }
      return std::nullopt;
    }
    encode_failures_.reset();
    // One log line per frame, however many keyframe packets it has.
    for (const auto& p : *packets) {
      if (p.keyframe) {
        debug_log(fmt::format("[streaming_loop] keyframe emitted at frame {}", frames_));
        break;
      }
    }
    // One reading serves the encode time and the statistics window, so a wait
    // for room in the writer's queue counts towards the next window.
    const auto t1 = in_.config.clock();
    const auto encode_time = t1 - t0;
    if (frames_ == 1) debug_log(fmt::format("[streaming_loop] first encode -> {} packets", packets->size()));
    // An encode with no packets sends nothing but still counts in the window.
    if (!packets->empty()) {
      // Waits while the writer's queue is full; false means the writer has dropped its receiver.
      if (!in_.frame_tx.send_blocking(EncodedFrame{std::move(*packets), frame.pts_us})) {
        return Exit{"[streaming_loop] rtp writer gone; exiting", {}};
      }
    }
    count_in_window(encode_time, t1);
    return std::nullopt;
  }

  // A window closes once its whole seconds reach stats_interval. With 2 s, a 2.3 s window of 60
  // frames gives fps 26.1, and 300000 µs of encoding gives avg_encode_ms 300000 / 60 / 1000 = 5.0.
  void count_in_window(std::chrono::steady_clock::duration encode_time, SteadyTime now) {
    ++window_frames_;
    window_encode_us_ += whole_micros(encode_time);
    const auto window = now - window_start_;
    if (std::chrono::duration_cast<std::chrono::seconds>(window) < in_.config.stats_interval) return;
    const double seconds = std::chrono::duration<double>(window).count();
    const double fps = static_cast<double>(window_frames_) / seconds;
    const double avg_encode_ms = window_frames_ == 0 ? 0.0
                                                     : static_cast<double>(window_encode_us_) /
                                                           static_cast<double>(window_frames_) / 1000.0;
    debug_log(fmt::format(
        "[streaming_loop] alive: frames={} packets={} write_failures={} encode_failures={} fps={:.1f} "
        "avg_encode_ms={:.1f}",
        frames_, in_.stats->packets.load(), in_.stats->write_failures.load(), encode_failures_.count(), fps,
        avg_encode_ms));
    // The next window starts at the reading taken after the send, not after logging.
    window_start_ = now;
    window_frames_ = 0;
    window_encode_us_ = 0;
  }

  StreamingLoopInputs& in_;
  // Counts every received frame, including those whose encode failed.
  std::uint64_t frames_ = 0;
  FailureRun encode_failures_;
  SteadyTime window_start_;
  std::uint64_t window_frames_ = 0;
  std::uint64_t window_encode_us_ = 0;
};

}  // namespace

void emit_streaming_failed(EventSink& events, std::string_view reason) {
  json::Json payload = json::Json::object();
  payload["reason"] = std::string(reason);
  events.emit("streaming-failed", payload);
}

// The lambda holds the sink, so it stays alive as long as any copy of the callback.
StreamingFailedCallback streaming_failed_callback(std::shared_ptr<EventSink> events) {
  return std::make_shared<const std::function<void(std::string_view)>>(
      [events = std::move(events)](std::string_view reason) { emit_streaming_failed(*events, reason); });
}

void apply_switch_message(SwitchMessage message, std::optional<ScreenCapturer>& capturer,
                          std::optional<Vp8Encoder>& encoder, const RebuildInput& rebuild_input) {
  // Capturer goes before encoder, and the acknowledgement only after both are released.
  if (auto* stop = std::get_if<SwitchMessage::Stop>(&message.value)) {
    debug_log("[streaming_loop] stop request — dropping capturer");
    capturer.reset();
    encoder.reset();
    // A requester that stopped waiting does not matter.
    (void)std::move(stop->ack).send(std::monostate{});
    return;
  }
  auto& replace = std::get<SwitchMessage::Replace>(message.value);
  debug_log(fmt::format("[streaming_loop] replace -> {}x{} @ ({},{})", replace.width, replace.height,
                        replace.x, replace.y));
  // The old capturer and encoder are destroyed before the new ones are moved in.
  capturer.reset();
  capturer.emplace(std::move(replace.capturer));
  encoder.reset();
  encoder.emplace(std::move(replace.encoder));
  // An empty function skips the rebuild; the loop never waits for it.
  if (rebuild_input) rebuild_input(replace.x, replace.y, replace.width, replace.height);
}

// Inputs are moved into a local so that, after the callback has run, every member is released when
// the function returns.
void streaming_loop(StreamingLoopInputs inputs) {
  StreamingLoopInputs in = std::move(inputs);
  Exit exit = StreamingLoop(in).run();
  if (!exit.log_line.empty()) debug_log(exit.log_line);
  // Both the shared pointer and the function it holds must be non-empty.
  if (!exit.reason.empty() && in.on_failure && *in.on_failure) (*in.on_failure)(exit.reason);
}

}  // namespace tuvra
