// Monitors of the desktop and the running capture of one of them.
//
// The monitor list is read afresh on every call (ids follow the server's
// order and can change between calls). A `ScreenCapturer` is the handle of a
// running capture: a worker thread grabs the monitor (media/x11_capture.hpp), a
// relay thread passes its frames into `frames` (4 deep); dropping the
// capturer ends both threads, whether or not anybody still reads.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "json/strict.hpp"
#include "platform/x11_screen.hpp"
#include "rt/channel.hpp"

namespace tuvra {

struct MonitorInfo {
  std::string name;
  std::uint32_t index = 0;  // the monitor id of the commands
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const MonitorInfo&) const = default;
};

// What the capture workers need to find a monitor again.
using MonitorHandle = platform::ScreenMonitor;

inline constexpr std::string_view kNoMonitorsEnumerated = "no monitors enumerated";
inline constexpr std::string_view kFallbackMonitorName = "Primary Display";

std::expected<std::vector<MonitorInfo>, std::string> enumerate_monitors();
MonitorInfo monitor_info_from(const MonitorHandle& handle, std::uint32_t index);
// Never fails: without monitors it answers the one fallback entry
// ("Primary Display", 0, 0, 0, 1920, 1080).
std::vector<MonitorInfo> list_monitors();
// "monitor index {} not found" when index is past the end.
std::expected<MonitorHandle, std::string> monitor_by_index(std::uint32_t index);

// The page's form: [{"id","title","x","y","width","height"}, ...] in that key order.
json::OrderedJson monitors_to_json(const std::vector<MonitorInfo>& monitors);

// The page asks whether the system picks the monitor; here it never does.
bool capture_backend_uses_portal();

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
