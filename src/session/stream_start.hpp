// The session commands around the stream: start_streaming (ICE servers, the
// peer and its callbacks, capture, encoder, queues, input controller, pause
// hotkeys, the switch channel and the RTP writer, in that order, with the
// unwind of a failed start; stream_start.cpp), receive_offer and
// receive_ice_candidate (the viewer's half of the negotiation;
// viewer_negotiation.cpp) and switch_monitor (monitor_switch.cpp); plus the
// two peer callbacks that report ICE state and connection type to the page.
// disconnect_streaming is in teardown.hpp.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "input/controller.hpp"
#include "media/capture.hpp"
#include "media/encoder.hpp"
#include "media/streaming_loop.hpp"
#include "peer/webrtc_peer.hpp"
#include "session/dispatcher.hpp"
#include "session/teardown.hpp"

namespace tuvra {

inline constexpr std::uint32_t kInitialBitrateKbps = 2000;
inline constexpr std::string_view kStreamAlreadyRunning =
    "ein Stream läuft bereits — disconnect_streaming zuerst aufrufen";
// A start ahead of this one was still building its parts when this one's wait for it ran out.
inline constexpr std::string_view kStartStillRunning =
    "ein Stream-Start läuft noch — später erneut versuchen";
// A disconnect_streaming came while the start was still on its way; what it had made is undone.
inline constexpr std::string_view kStartCrossedByTeardown =
    "Stream-Start abgebrochen — disconnect_streaming kam dazwischen";
inline constexpr std::string_view kPeerNotInitializedOffer =
    "WebRTC peer not initialized; call start_streaming first";
inline constexpr std::string_view kPeerNotInitialized = "WebRTC peer not initialized";
inline constexpr std::string_view kNoSignalingChannel = "kein aktiver Signaling-Kanal";
inline constexpr std::string_view kNoActiveStream = "kein aktiver Stream — start_streaming zuerst aufrufen";
inline constexpr std::string_view kSwitchChannelClosed = "switch channel closed: channel closed";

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

// The peer callbacks that start_streaming installs.
IceStateCallback on_ice_state_changed(App app);
ConnectionTypeCallback on_connection_type(App app, std::shared_ptr<OutboundSinkState> outbound,
                                          std::shared_ptr<StreamCountersState> bytes, std::uint64_t epoch);

// The encoder for a new capture, made on the blocking pool: making one takes
// hundreds of milliseconds, or waits for the spare of that size being made.
// Waited for StartLimits::encoder at most.
rt::Task<std::expected<Vp8Encoder, std::string>> new_encoder_off_runtime(const StreamingDeps& deps,
                                                                         std::uint32_t width,
                                                                         std::uint32_t height);

rt::Task<CommandResult> start_streaming(CommandContext ctx, std::uint32_t monitor_id,
                                        std::string session_code, StreamingDeps deps = StreamingDeps::real());
rt::Task<CommandResult> receive_offer(CommandContext ctx, std::string sdp);
rt::Task<CommandResult> receive_ice_candidate(CommandContext ctx, IceCandidateInit candidate);
rt::Task<CommandResult> switch_monitor(CommandContext ctx, std::uint32_t monitor_id,
                                       StreamingDeps deps = StreamingDeps::real());

}  // namespace tuvra
