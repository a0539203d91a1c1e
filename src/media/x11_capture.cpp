/*
 * Starts capture of one monitor on a detached worker thread whose frames reach the caller through
 * a channel holding two. start_x11_capture tries the shared-memory grabber first and the GetImage
 * grabber second, each through attempt_within with first_frame_timeout as its limit. An attempt
 * spawns a worker, waits for that worker's single init report and returns handles with the frame
 * receiver, the stop sender and the monitor's rectangle. A worker reports success only after its
 * first grab works, and ends on a stop message, a dropped stop sender, a failed grab or a gone
 * frame receiver.
 */
#include "media/x11_capture.hpp"

#include <fmt/format.h>
#include <pthread.h>

#include <algorithm>
#include <system_error>
#include <thread>

#include "log/debug_log.hpp"
#include "media/monitors.hpp"

namespace tuvra {
namespace {

using SteadyClock = std::chrono::steady_clock;

// With two frames in flight, a full channel drops the new frame rather than stalling the grabber.
constexpr std::size_t kFrameCapacity = 2;
constexpr std::size_t kStopCapacity = 1;
constexpr std::size_t kInitCapacity = 1;
// Linux thread names are at most 15 characters plus the terminator; pthread_setname_np rejects
// longer ones.
constexpr std::size_t kLinuxThreadNameMax = 15;

constexpr std::string_view kShmNoFrame = "screen-capture: WGC produced no frames within timeout";
constexpr std::string_view kGetImageNoFrame =
    "screen-capture: GDI first grab failed: no frame within timeout";

// Truncates toward zero, like the loop's timings.
std::uint64_t elapsed_us(std::chrono::nanoseconds elapsed) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count());
}

// A message or a vanished sender both mean: stop.
bool stop_requested(rt::Receiver<StopSignal>& stop) {
  auto r = stop.try_recv();
  return r.has_value() || r.error() == rt::TryRecvError::Closed;
}

// The shared-memory grabber seen as a frame source with a time limit: frames
// are due once per interval, and a grab that fails means the source is gone.
class ShmRecorder {
 public:
  // TimedOut means the next due time lay past the limit and nothing was grabbed; Disconnected
  // means a grab failed.
  enum class Next { Frame, TimedOut, Disconnected };

  ShmRecorder(std::unique_ptr<platform::ScreenGrab> grab, SteadyClock::duration interval)
      : grab_(std::move(grab)), interval_(interval) {}

  // Due at once, so the first next_frame grabs without sleeping.
  std::expected<void, std::string> start() {
    auto started = grab_->start();
    next_due_ = SteadyClock::now();
    return started;
  }

  // A grab is due within the limit or not attempted at all. With a limit of 10 ms and the next
  // grab due in 20 ms, it sleeps 10 ms and reports TimedOut; due in 5 ms, it sleeps 5 ms and
  // grabs.
  Next next_frame(SteadyClock::duration limit, std::vector<std::uint8_t>& out) {
    auto now = SteadyClock::now();
    if (next_due_ > now + limit) {
      std::this_thread::sleep_for(limit);
      return Next::TimedOut;
    }
    std::this_thread::sleep_until(next_due_);
    // A grab that falls behind starts the next period from now, never bunches.
    next_due_ = std::max(next_due_ + interval_, SteadyClock::now());
    if (auto grabbed = grab_->grab(out); !grabbed) {
      TLOG_WARN(kCaptureLogTarget, "MIT-SHM grab failed: {}", grabbed.error());
      return Next::Disconnected;
    }
    return Next::Frame;
  }

  platform::PixelOrder order() const { return grab_->order(); }

 private:
  std::unique_ptr<platform::ScreenGrab> grab_;
  SteadyClock::duration interval_;
  SteadyClock::time_point next_due_{};
};

enum class HandOver { Sent, Dropped, ReceiverGone };

HandOver try_hand_over(const rt::Sender<CapturedFrame>& frames, CapturedFrame frame) {
  auto sent = frames.try_send(std::move(frame));
  if (sent) return HandOver::Sent;
  // Full means the frame is dropped; any other error means the receiver is gone.
  return sent.error() == rt::TrySendError::Full ? HandOver::Dropped : HandOver::ReceiverGone;
}

// Waits for the worker's single report. A worker that ended without one
// leaves `missing_text`.
std::expected<void, std::string> await_init(rt::Receiver<InitReport>& init, std::string_view missing_text) {
  // Fails only once every init sender is gone without a report having been sent.
  auto report = init.recv_blocking();
  if (!report) return std::unexpected(std::string(missing_text));
  return *report;
}

using Attempt = std::expected<CaptureHandles, std::string>;

// Runs one start attempt on a thread of its own and waits for it at most
// `limit`: an X server that stops answering (in the connection set-up, the
// monitor query or the grab itself) must not hold the start for longer than
// the first frame may take. An attempt that answers later finds nobody
// waiting; its handles are dropped there, which ends its worker.
Attempt attempt_within(std::move_only_function<Attempt()> attempt, std::chrono::milliseconds limit,
                       std::string_view late_text) {
  // Capacity 1, so the attempt's single try_send never blocks. When nobody waits any more, the
  // send fails and the result, with its handles, is destroyed on the attempt's thread.
  auto [tx, rx] = rt::channel<Attempt>(1);
  auto spawned = spawn_named_thread(
      "capture-start",
      [attempt = std::move(attempt), tx = std::move(tx)]() mutable { (void)tx.try_send(attempt()); });
  if (!spawned) return std::unexpected(spawned.error());
  auto result = rx.recv_blocking_until(SteadyClock::now() + limit);
  // Also taken when the attempt's thread ends without sending, as when its body throws.
  if (!result) return std::unexpected(std::string(late_text));
  return std::move(*result);
}

std::expected<CaptureHandles, std::string> start_shm_attempt(std::uint32_t index,
                                                             const CaptureConfig& config) {
  // Looked up here for the returned rectangle; the worker looks up the monitor again by index.
  auto monitor = monitor_by_index(index);
  if (!monitor) return std::unexpected(monitor.error());
  // The worker takes the frame sender, the stop receiver and the init sender; the attempt keeps
  // the rest.
  auto [frame_tx, frame_rx] = rt::channel<CapturedFrame>(kFrameCapacity);
  auto [stop_tx, stop_rx] = rt::channel<StopSignal>(kStopCapacity);
  auto [init_tx, init_rx] = rt::channel<InitReport>(kInitCapacity);
  auto spawned = spawn_named_thread(
      "screen-capture-wgc", [index, frame_tx = std::move(frame_tx), stop_rx = std::move(stop_rx),
                             init_tx = std::move(init_tx), config]() mutable {
        shm_capture_worker(index, std::move(frame_tx), std::move(stop_rx), std::move(init_tx), config);
      });
  if (!spawned) return std::unexpected(spawned.error());
  // Returns only after the worker's first grab or its failure, so the attempt's time includes the
  // first frame.
  if (auto init = await_init(init_rx, "WGC capture worker exited before reporting init"); !init) {
    return std::unexpected(init.error());
  }
  return CaptureHandles{std::move(frame_rx), std::move(stop_tx), monitor->width,
                        monitor->height,     monitor->x,         monitor->y};
}

std::expected<CaptureHandles, std::string> start_getimage_attempt(std::uint32_t index,
                                                                  const CaptureConfig& config) {
  auto monitor = monitor_by_index(index);
  if (!monitor) return std::unexpected(monitor.error());
  // A zero-sized monitor is refused before any thread starts.
  if (monitor->width == 0 || monitor->height == 0) {
    return std::unexpected(fmt::format("GDI: monitor {} reports zero size", index));
  }
  auto [frame_tx, frame_rx] = rt::channel<CapturedFrame>(kFrameCapacity);
  auto [stop_tx, stop_rx] = rt::channel<StopSignal>(kStopCapacity);
  auto [init_tx, init_rx] = rt::channel<InitReport>(kInitCapacity);
  auto spawned = spawn_named_thread(
      "screen-capture-gdi", [m = *monitor, frame_tx = std::move(frame_tx), stop_rx = std::move(stop_rx),
                             init_tx = std::move(init_tx), config]() mutable {
        getimage_capture_worker(m.x, m.y, m.width, m.height, std::move(frame_tx), std::move(stop_rx),
                                std::move(init_tx), config);
      });
  if (!spawned) return std::unexpected(spawned.error());
  if (auto init = await_init(init_rx, "GDI capture worker exited before reporting init"); !init) {
    return std::unexpected(init.error());
  }
  return CaptureHandles{std::move(frame_rx), std::move(stop_tx), monitor->width,
                        monitor->height,     monitor->x,         monitor->y};
}

}  // namespace

void swap_red_blue(std::span<std::uint8_t> bytes) {
  // Bytes past the last whole group of four are left alone: 10 bytes swap at 0 and 4, and bytes 8
  // and 9 stay.
  const std::size_t whole = bytes.size() / 4 * 4;
  for (std::size_t i = 0; i < whole; i += 4) std::swap(bytes[i], bytes[i + 2]);
}

// Cuts the name to 15 characters. Exceptions thrown by the body are caught and logged on the
// thread. A thread that cannot start comes back as the system error's message.
std::expected<void, std::string> spawn_named_thread(std::string_view name,
                                                    std::move_only_function<void()> body) {
  std::string short_name(name.substr(0, kLinuxThreadNameMax));
  try {
    std::thread thread([short_name, body = std::move(body)]() mutable {
      try {
        body();
      } catch (const std::exception& e) {
        TLOG_ERROR(kCaptureLogTarget, "thread {} failed: {}", short_name, e.what());
      } catch (...) {
        TLOG_ERROR(kCaptureLogTarget, "thread {} failed", short_name);
      }
    });
    // Named from here, so the name is in place when the spawn returns.
    ::pthread_setname_np(thread.native_handle(), short_name.c_str());
    // Detached: the thread owns everything its body captured and ends on its own.
    thread.detach();
  } catch (const std::system_error& e) {
    return std::unexpected(e.code().message());
  }
  return {};
}

void shm_capture_worker(std::uint32_t monitor_index, rt::Sender<CapturedFrame> frames,
                        rt::Receiver<StopSignal> stop, rt::Sender<InitReport> init, CaptureConfig config) {
  // The send result is ignored; each path sends at most one report into a channel holding one.
  auto fail = [&](std::string text) { init.try_send(std::unexpected(std::move(text))); };
  auto monitor = monitor_by_index(monitor_index);
  if (!monitor) {
    return fail(fmt::format("screen-capture: re-acquire monitor {}: {}", monitor_index, monitor.error()));
  }
  auto grab = platform::ScreenGrab::open(platform::ScreenGrab::Method::SharedMemory, monitor->x, monitor->y,
                                         monitor->width, monitor->height);
  if (!grab) {
    return fail(fmt::format("screen-capture: video_recorder init failed (monitor {}): {}", monitor_index,
                            grab.error()));
  }
  ShmRecorder recorder(std::move(*grab), config.shm_frame_interval);
  if (auto started = recorder.start(); !started) {
    return fail(fmt::format("screen-capture: recorder.start failed: {}", started.error()));
  }
  const auto start = SteadyClock::now();
  // Decided once from the grabber's pixel order, then applied to every frame.
  const bool swap = recorder.order() == platform::PixelOrder::Rgba;

  CapturedFrame frame;
  // The first grab must succeed before success is reported, so handles that come back have already
  // seen one working grab.
  if (recorder.next_frame(config.first_frame_timeout, frame.data) != ShmRecorder::Next::Frame) {
    return fail(std::string(kShmNoFrame));
  }
  init.try_send(InitReport{});
  debug_log("[capture] WGC active");

  for (;;) {
    if (swap) swap_red_blue(frame.data);
    // Stamped at hand-over, in microseconds since just before the first grab.
    frame.pts_us = elapsed_us(SteadyClock::now() - start);
    // A dropped frame is not retried; the next grab replaces it.
    if (try_hand_over(frames, std::move(frame)) == HandOver::ReceiverGone) return;
    // The moved-from frame is reset so the next grab fills a fresh buffer.
    frame = CapturedFrame{};
    // Stop is looked at before each wait, and a timed-out wait just tries again.
    for (;;) {
      if (stop_requested(stop)) return;
      auto next = recorder.next_frame(config.frame_wait, frame.data);
      if (next == ShmRecorder::Next::Disconnected) return;
      if (next == ShmRecorder::Next::Frame) break;
    }
  }
}

std::expected<CapturedFrame, std::string> getimage_grab(platform::ScreenGrab& grab,
                                                        std::chrono::nanoseconds elapsed) {
  CapturedFrame frame;
  // Each grab fills a new vector.
  if (auto grabbed = grab.grab(frame.data); !grabbed) return std::unexpected(grabbed.error());
  if (grab.order() == platform::PixelOrder::Rgba) swap_red_blue(frame.data);
  frame.pts_us = elapsed_us(elapsed);
  return frame;
}

void getimage_capture_worker(std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height,
                             rt::Sender<CapturedFrame> frames, rt::Receiver<StopSignal> stop,
                             rt::Sender<InitReport> init, CaptureConfig config) {
  auto grab = platform::ScreenGrab::open(platform::ScreenGrab::Method::GetImage, x, y, width, height);
  if (!grab) {
    init.try_send(std::unexpected(fmt::format("screen-capture: GDI init failed: {}", grab.error())));
    return;
  }
  const auto start = SteadyClock::now();
  auto first = getimage_grab(**grab, SteadyClock::now() - start);
  if (!first) {
    init.try_send(std::unexpected(fmt::format("screen-capture: GDI first grab failed: {}", first.error())));
    return;
  }
  init.try_send(InitReport{});
  debug_log("[capture] GDI fallback active");
  // Only the first frame waits for room; later ones are dropped when the channel is full.
  if (!frames.send_blocking(std::move(*first))) return;
  for (;;) {
    if (stop_requested(stop)) return;
    auto frame = getimage_grab(**grab, SteadyClock::now() - start);
    if (!frame) {
      TLOG_WARN(kCaptureLogTarget, "GDI grab failed: {}", frame.error());
      return;
    }
    if (try_hand_over(frames, std::move(*frame)) == HandOver::ReceiverGone) return;
    // The pause follows every hand-over, sent or dropped, so each frame takes a grab plus
    // getimage_pause.
    std::this_thread::sleep_for(config.getimage_pause);
  }
}

std::expected<CaptureHandles, std::string> start_x11_capture(std::uint32_t monitor_index,
                                                             const CaptureConfig& config) {
  // The configuration is copied into the lambda, so an attempt still running after this function
  // returns keeps its own copy.
  auto shm = [monitor_index, config] { return start_shm_attempt(monitor_index, config); };
  auto primary = attempt_within(shm, config.first_frame_timeout, kShmNoFrame);
  // The fallback runs only after the primary failed or timed out; a late primary cleans up on its
  // own thread.
  if (primary) return primary;
  debug_log(fmt::format("[capture] WGC unavailable ({}); falling back to GDI BitBlt", primary.error()));
  TLOG_WARN(kCaptureLogTarget, "WGC capture unavailable ({}); falling back to GDI BitBlt", primary.error());
  auto getimage = [monitor_index, config] { return start_getimage_attempt(monitor_index, config); };
  auto fallback = attempt_within(getimage, config.first_frame_timeout, kGetImageNoFrame);
  if (fallback) return fallback;
  // Both reasons are kept, in order, in the final error.
  return std::unexpected(
      fmt::format("WGC failed ({}); GDI fallback also failed ({})", primary.error(), fallback.error()));
}

}  // namespace tuvra
