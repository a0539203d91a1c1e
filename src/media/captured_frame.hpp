// What a capture worker hands over, and the settings it runs with: one screen
// image at a time, until its stop signal.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

namespace tuvra {

// One screen image: 8-bit BGRA rows top-down, stride width × 4, no padding.
struct CapturedFrame {
  std::vector<std::uint8_t> data;
  std::uint64_t pts_us = 0;  // since the worker's start
};

// Waits and pacing of the capture threads; the defaults are the product's.
struct CaptureConfig {
  std::chrono::milliseconds first_frame_timeout{3000};
  std::chrono::milliseconds frame_wait{500};
  // Frame period of the shared-memory grabber; zero grabs back to back.
  std::chrono::microseconds shm_frame_interval{33333};
  // Pause of the GetImage worker after each frame.
  std::chrono::milliseconds getimage_pause{33};
};

struct StopSignal {};

}  // namespace tuvra
