// What a start makes a stream of (capture, encoder, input controller, peer,
// streaming loop) and a monitor switch makes anew (capture and encoder), with
// the limits of their waits.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>

#include "input/controller.hpp"
#include "media/capture.hpp"
#include "media/encoder.hpp"
#include "media/streaming_loop.hpp"
#include "peer/webrtc_peer.hpp"
#include "rt/runtime.hpp"
#include "session/teardown.hpp"

namespace tuvra {

inline constexpr std::uint32_t kInitialBitrateKbps = 2000;

// Limits of a start's and a switch's waits on the X server, the helper, the
// encoder and the WebRTC stack. With the capture's own (per attempt), the ICE
// servers' and the peer's (PeerTimings: the stack's set-up and the
// pipeline's start), every step of a start is bounded whatever hangs; a start
// normally finishes in well under a second.
struct StartLimits {
  rt::Duration controller = std::chrono::seconds(5);  // X connect, keymap and the helper's connect
  rt::Duration hotkeys = std::chrono::seconds(13);    // four X calls of 3 s at most, and a margin
  // Making the encoder: hundreds of milliseconds, or the wait for the spare
  // of that size being made. One that comes later is dropped by its job.
  rt::Duration encoder = std::chrono::seconds(10);
  // A teardown still running ahead of a start's check or publication: every
  // step of it is bounded (40 s at worst).
  rt::Duration teardown = std::chrono::seconds(45);
  // A start still building its parts ahead of this one. A step that hangs
  // ends it at that step's limit and the unwind's; should it take longer
  // still, this start is answered kStartStillRunning.
  rt::Duration start_ahead = std::chrono::seconds(45);
  // A monitor switch's wait for the loop to let go of its capture.
  rt::Duration loop_ack = std::chrono::seconds(5);
};

// What a stream is made of; the defaults are the real ones, tests pass their own.
struct StreamingDeps {
  std::function<rt::Task<std::expected<ScreenCapturer, std::string>>(std::uint32_t monitor_id)> start_capture;
  // Blocking (it may wait for the spare being made): run off the runtime's threads.
  std::function<std::expected<Vp8Encoder, std::string>(std::uint32_t width, std::uint32_t height,
                                                       std::uint32_t kbps)>
      new_encoder;
  InputControllerFactory new_input_controller;
  PeerOptions peer_options;
  StreamingLoopConfig loop_config;
  StartLimits limits;
  // How a start or a switch that gives up ends what it made.
  TeardownTimings unwind_timings;

  static StreamingDeps real();
};

// The encoder for a new capture, made on the blocking pool: making one takes
// hundreds of milliseconds, or waits for the spare of that size being made.
// Waited for StartLimits::encoder at most.
rt::Task<std::expected<Vp8Encoder, std::string>> new_encoder_off_runtime(const StreamingDeps& deps,
                                                                         std::uint32_t width,
                                                                         std::uint32_t height);

}  // namespace tuvra
