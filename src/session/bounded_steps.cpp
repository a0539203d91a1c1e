/*
 * Runs the blocking steps of a stream's start and end under a time limit. Controller creation and
 * release, and hotkey registration and ending, go to rt::call_may_hang_within as std::function
 * jobs whose captures own the object. A peer close runs as its own spawned task that reports
 * through a oneshot channel, which is awaited under rt::timeout. Running past the limit becomes
 * kNoAnswerInTime, kPeerCloseTimedOut or false; for ending hotkeys it is ignored.
 */
#include "session/bounded_steps.hpp"

#include "input/controller.hpp"
#include "input/pause_hotkeys.hpp"
#include "log/logger.hpp"
#include "peer/webrtc_peer.hpp"
#include "rt/blocking_pool.hpp"
#include "rt/bounded_call.hpp"
#include "rt/timeout.hpp"

namespace tuvra {
namespace {

using ControllerResult = std::expected<std::shared_ptr<InputController>, std::string>;
using CloseResult = std::expected<void, std::string>;

rt::Task<void> close_and_report(std::shared_ptr<WebRtcPeer> peer, rt::OneshotSender<CloseResult> done) {
  // The send's outcome is ignored: the waiting side may already have timed out and stopped
  // listening.
  auto closed = co_await peer->close();
  (void)std::move(done).send(std::move(closed));
}

}  // namespace

rt::Task<ControllerResult> create_controller_within(InputControllerFactory factory, std::int32_t x,
                                                    std::int32_t y, std::uint32_t width, std::uint32_t height,
                                                    rt::Duration limit) {
  std::function<ControllerResult()> create = [factory = std::move(factory), x, y, width, height] {
    return factory(x, y, width, height);
  };
  auto made = co_await rt::call_may_hang_within(std::move(create), limit);
  // Only running past the limit is mapped here; an error from the factory itself passes through
  // unchanged below.
  if (!made) co_return std::unexpected(std::string(kNoAnswerInTime));
  co_return std::move(*made);
}

rt::Task<bool> drop_controller_within(std::shared_ptr<InputController> controller, rt::Duration limit) {
  // With no controller there is nothing to release, which counts as done in time.
  if (!controller) co_return true;
  // The job owns the last reference: the release runs where the job runs.
  std::function<bool()> drop = [controller = std::move(controller)]() mutable {
    controller.reset();
    return true;
  };
  auto dropped = co_await rt::call_may_hang_within(std::move(drop), limit);
  // True only when the job finished within the limit.
  co_return dropped.has_value();
}

rt::Task<CloseResult> close_peer_within(std::shared_ptr<WebRtcPeer> peer, rt::Duration limit) {
  auto [tx, rx] = rt::oneshot<CloseResult>();
  // Spawned rather than awaited directly, so the timeout below can stop the wait while the close
  // goes on in its own task.
  rt::spawn(close_and_report(std::move(peer), std::move(tx)), "peer-close");
  auto closed = co_await rt::timeout(limit, rx.recv());
  // The outer check catches the timeout and the inner one a receive that brought no result; both
  // are reported as a close that did not finish in time.
  if (!closed || !*closed) co_return std::unexpected(std::string(kPeerCloseTimedOut));
  co_return std::move(**closed);
}

rt::Task<std::expected<void, std::string>> register_hotkeys_within(std::shared_ptr<PauseHotkeys> hotkeys,
                                                                   rt::Duration limit) {
  std::function<std::expected<void, std::string>()> job = [hotkeys = std::move(hotkeys)] {
    return hotkeys->register_keys();
  };
  auto registered = co_await rt::call_may_hang_within(std::move(job), limit);
  if (!registered) co_return std::unexpected(std::string(kNoAnswerInTime));
  co_return std::move(*registered);
}

rt::Task<void> end_hotkeys_within(std::shared_ptr<PauseHotkeys> hotkeys, rt::Duration limit) {
  // A null hotkeys pointer means there is nothing to end.
  if (!hotkeys) co_return;
  std::function<bool()> job = [hotkeys = std::move(hotkeys)] {
    hotkeys->end();
    return true;
  };
  (void)co_await rt::call_may_hang_within(std::move(job), limit);
}

}  // namespace tuvra
