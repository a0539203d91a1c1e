// The capture-and-encode loop of one streaming session. It runs on a thread
// of the blocking pool (started by the RTP writer), takes frames from the
// capturer, applies keyframe requests and bitrate targets from the session
// counters, encodes and hands each frame's packets to the writer's queue of 4.
// Switch messages stop it (idle, no capturer or encoder) or give it a new
// monitor, whose input is rebuilt elsewhere so that the video never waits for
// it. It ends when the switch channel closes, when its session asks it to
// stop (even while a switch still holds a sender of the channel), when the
// writer is gone, or on a failure, which it reports once through
// `on_failure`.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/event_sink.hpp"
#include "media/capture.hpp"
#include "media/encoder.hpp"
#include "media/stream_counters.hpp"
#include "media/switch_state.hpp"
#include "rt/channel.hpp"
#include "rt/oneshot.hpp"

namespace tuvra {

struct SwitchMessage {
  // Leaves the loop idle; the acknowledgement is sent once capturer and encoder are gone.
  struct Stop {
    rt::OneshotSender<std::monostate> ack;
  };
  // A new monitor: its capturer, its encoder and its rectangle.
  struct Replace {
    ScreenCapturer capturer;
    Vp8Encoder encoder;
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
  };
  std::variant<Stop, Replace> value;
};

inline constexpr std::size_t kSwitchChannelCapacity = 1;
inline constexpr std::size_t kEncodedFrameQueueCapacity = 4;

// One encode's packets, as the writer receives them.
struct EncodedFrame {
  std::vector<EncodedPacket> packets;
  std::uint64_t pts_us = 0;
};

// The writer's counters, read by the loop for its statistics line.
struct StreamStats {
  std::atomic<std::uint64_t> packets{0};
  std::atomic<std::uint64_t> write_failures{0};
};

// Called with the reason of a failed stream ("capture", "encode", "internal", ...).
using StreamingFailedCallback = std::shared_ptr<const std::function<void(std::string_view reason)>>;

// Emits the page event "streaming-failed" with {"reason": reason}.
void emit_streaming_failed(EventSink& events, std::string_view reason);
StreamingFailedCallback streaming_failed_callback(std::shared_ptr<EventSink> events);

// Asked to give the session input for a new monitor rectangle (x, y, width,
// height); it must not block: the loop goes on with the new capture at once.
using RebuildInput = std::function<void(std::int32_t, std::int32_t, std::uint32_t, std::uint32_t)>;

struct StreamingLoopConfig {
  MonotonicClock clock = steady_clock_source();
  // Longest wait for a frame before the switch channel is looked at again.
  std::chrono::milliseconds frame_wait{500};
  std::chrono::seconds stats_interval{2};
};

// Everything the loop owns. Members are released in reverse order when the
// loop ends: the callback, the statistics, the writer's queue (which the
// writer then sees close), the counters, the switch channel, the encoder and
// last the capturer.
struct StreamingLoopInputs {
  std::optional<ScreenCapturer> capturer;
  std::optional<Vp8Encoder> encoder;
  rt::Receiver<SwitchMessage> switch_rx;
  std::shared_ptr<StreamCountersState> bytes_state;
  rt::Sender<EncodedFrame> frame_tx;
  std::shared_ptr<const StreamStats> stats;
  StreamingFailedCallback on_failure;
  RebuildInput rebuild_input;
  // The session's end: the loop leaves at its next pass.
  std::stop_token stop;
  StreamingLoopConfig config{};
};

// Blocking; never call it on a runtime thread.
void streaming_loop(StreamingLoopInputs inputs);

void apply_switch_message(SwitchMessage message, std::optional<ScreenCapturer>& capturer,
                          std::optional<Vp8Encoder>& encoder, const RebuildInput& rebuild_input);

}  // namespace tuvra
