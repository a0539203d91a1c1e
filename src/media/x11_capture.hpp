// The capture workers. The primary worker grabs the monitor rectangle through
// a MIT-SHM segment on the thread "screen-capture-wgc"; when it cannot start,
// the fallback worker grabs it with plain GetImage requests on
// "screen-capture-gdi". Either hands frames over a channel of 2 and drops the
// newest frame when the channel is full, so a slow consumer never blocks it.
//
// The thread names, the log target and the texts of the log lines and start
// errors ("WGC …", "GDI …") are the program's fixed log vocabulary and stay
// as they are: they name the primary and the fallback worker, not the X11
// mechanism behind them.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "media/captured_frame.hpp"
#include "platform/x11_screen.hpp"
#include "rt/channel.hpp"

namespace tuvra {

inline constexpr std::string_view kCaptureLogTarget = "tuvra_sharer::capture::windows";

struct CaptureHandles {
  rt::Receiver<CapturedFrame> frames;
  rt::Sender<StopSignal> stop;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::int32_t x = 0;
  std::int32_t y = 0;
};

using InitReport = std::expected<void, std::string>;

// Blocks until the chosen worker has reported whether it started, at most the
// first-frame time-out per attempt: a hung X server fails the start in time.
std::expected<CaptureHandles, std::string> start_x11_capture(std::uint32_t monitor_index,
                                                             const CaptureConfig& config = {});

void shm_capture_worker(std::uint32_t monitor_index, rt::Sender<CapturedFrame> frames,
                        rt::Receiver<StopSignal> stop, rt::Sender<InitReport> init, CaptureConfig config);
void getimage_capture_worker(std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height,
                             rt::Sender<CapturedFrame> frames, rt::Receiver<StopSignal> stop,
                             rt::Sender<InitReport> init, CaptureConfig config);
std::expected<CapturedFrame, std::string> getimage_grab(platform::ScreenGrab& grab,
                                                        std::chrono::nanoseconds elapsed);

// R, G, B, A becomes B, G, R, A in every complete 4-byte group; a trailing
// remainder of 1 to 3 bytes stays as it is.
void swap_red_blue(std::span<std::uint8_t> bytes);

// Starts a detached thread named `name` (cut to Linux's 15 characters);
// the error is the system's text when no thread could be made.
std::expected<void, std::string> spawn_named_thread(std::string_view name,
                                                    std::move_only_function<void()> body);

}  // namespace tuvra
