/*
 * Starts a monitor capture without blocking the async runtime. The X11 worker is started on the
 * blocking pool. A named relay thread then copies its frames into a 4-deep runtime channel. That
 * channel's receiver, the worker's stop sender and the monitor geometry together become the
 * ScreenCapturer.
 */
#include "media/capture.hpp"

#include <fmt/format.h>

#include "media/x11_capture.hpp"
#include "rt/runtime.hpp"

namespace tuvra {
namespace {

constexpr std::size_t kRelayCapacity = 4;

}  // namespace

void capture_relay_thread(rt::Receiver<CapturedFrame> worker_frames, rt::Sender<CapturedFrame> relay) {
  // The loop ends when the worker's channel closes (recv yields empty) or when the capturer's
  // receiver is gone and the send fails.
  while (auto frame = worker_frames.recv_blocking()) {
    if (!relay.send_blocking(std::move(*frame))) break;
  }
}

std::expected<ScreenCapturer, std::string> spawn_capture_relay(std::uint32_t monitor_index,
                                                               const CaptureConfig& config) {
  auto handles = start_x11_capture(monitor_index, config);
  if (!handles) return std::unexpected(handles.error());
  auto [relay_tx, relay_rx] = rt::channel<CapturedFrame>(kRelayCapacity);
  // The thread body owns the worker's receiver; if no thread can be made it is
  // dropped with the body, which ends the worker.
  auto body = [worker = std::move(handles->frames), tx = std::move(relay_tx)]() mutable {
    capture_relay_thread(std::move(worker), std::move(tx));
  };
  if (auto spawned = spawn_named_thread("capture-relay-win", std::move(body)); !spawned) {
    return std::unexpected(spawned.error());
  }
  return ScreenCapturer{std::move(relay_rx), CaptureStopGuard{std::move(handles->stop)},
                        handles->width,      handles->height,
                        handles->x,          handles->y};
}

rt::Task<std::expected<ScreenCapturer, std::string>> ScreenCapturer::start(std::uint32_t monitor_index,
                                                                           CaptureConfig config) {
  std::string join_error;
  try {
    auto spawn = [monitor_index, config] { return spawn_capture_relay(monitor_index, config); };
    // Exceptions from the blocking task surface when it is awaited; they become the error text
    // below instead of escaping the coroutine.
    co_return co_await rt::spawn_blocking(std::move(spawn));
  } catch (const std::exception& e) {
    join_error = e.what();
  } catch (...) {
    join_error = "unknown failure";
  }
  co_return std::unexpected(fmt::format("windows capture spawn join failed: {}", join_error));
}

}  // namespace tuvra
