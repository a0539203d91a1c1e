// The running capture of one monitor (media/monitors.hpp lists them). A
// `ScreenCapturer` is its handle: a worker thread grabs the monitor
// (media/x11_capture.hpp), a relay thread passes its frames into `frames` (4
// deep); dropping the capturer ends both threads, whether or not anybody
// still reads.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "media/captured_frame.hpp"
#include "rt/channel.hpp"

namespace tuvra {

// Holds the worker's stop sender; dropping it stops the worker.
struct CaptureStopGuard {
  std::optional<rt::Sender<StopSignal>> stop;
};

struct ScreenCapturer {
  // Runs the blocking start on the blocking pool.
  static rt::Task<std::expected<ScreenCapturer, std::string>> start(std::uint32_t monitor_index,
                                                                    CaptureConfig config = {});

  rt::Receiver<CapturedFrame> frames;
  CaptureStopGuard stop_guard;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // The monitor's origin on the X screen, as the capture found it: what the
  // session's input takes as the rectangle the video shows.
  std::int32_t x = 0;
  std::int32_t y = 0;
};

// Blocking: starts the capture worker and the relay thread.
std::expected<ScreenCapturer, std::string> spawn_capture_relay(std::uint32_t monitor_index,
                                                               const CaptureConfig& config = {});
// Body of the relay thread: passes frames on until either side is gone.
void capture_relay_thread(rt::Receiver<CapturedFrame> worker_frames, rt::Sender<CapturedFrame> relay);

}  // namespace tuvra
