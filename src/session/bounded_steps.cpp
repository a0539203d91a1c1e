#include "session/bounded_steps.hpp"

#include <atomic>

#include "input/controller.hpp"
#include "input/pause_hotkeys.hpp"
#include "log/logger.hpp"
#include "peer/webrtc_peer.hpp"
#include "rt/bounded_call.hpp"
#include "rt/timeout.hpp"

namespace tuvra {
namespace {

using ControllerResult = std::expected<std::shared_ptr<InputController>, std::string>;
using CloseResult = std::expected<void, std::string>;

rt::Task<void> close_and_report(std::shared_ptr<WebRtcPeer> peer, rt::OneshotSender<CloseResult> done) {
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
  if (!made) co_return std::unexpected(std::string(kNoAnswerInTime));
  co_return std::move(*made);
}

rt::Task<bool> drop_controller_within(std::shared_ptr<InputController> controller, rt::Duration limit) {
  if (!controller) co_return true;
  // The job owns the last reference: the release runs where the job runs.
  std::function<bool()> drop = [controller = std::move(controller)]() mutable {
    controller.reset();
    return true;
  };
  auto dropped = co_await rt::call_may_hang_within(std::move(drop), limit);
  co_return dropped.has_value();
}

rt::Task<CloseResult> close_peer_within(std::shared_ptr<WebRtcPeer> peer, rt::Duration limit) {
  auto [tx, rx] = rt::oneshot<CloseResult>();
  rt::spawn(close_and_report(std::move(peer), std::move(tx)), "peer-close");
  auto closed = co_await rt::timeout(limit, rx.recv());
  if (!closed || !*closed) co_return std::unexpected(std::string(kPeerCloseTimedOut));
  co_return std::move(**closed);
}

rt::Task<std::vector<MonitorInfo>> list_monitors_within(std::function<std::vector<MonitorInfo>()> list,
                                                        rt::Duration limit) {
  auto listed = co_await rt::call_detached(std::move(list), limit);
  if (!listed) co_return std::vector<MonitorInfo>{};
  co_return std::move(*listed);
}

rt::Task<std::expected<void, std::string>> register_hotkeys_within(
    App app, std::shared_ptr<InputControllerState> state, std::uint64_t session, rt::Duration limit) {
  std::function<std::expected<void, std::string>()> job = [app = std::move(app), state = std::move(state),
                                                           session] {
    return register_pause_hotkeys(app, state, session);
  };
  auto registered = co_await rt::call_may_hang_within(std::move(job), limit);
  if (!registered) co_return std::unexpected(std::string(kNoAnswerInTime));
  co_return std::move(*registered);
}

rt::Task<void> unregister_hotkeys_within(App app, std::optional<std::uint64_t> session, rt::Duration limit) {
  std::function<bool()> job = [app = std::move(app), session] {
    unregister_pause_hotkeys(app, session);
    return true;
  };
  (void)co_await rt::call_may_hang_within(std::move(job), limit);
}

namespace {

constexpr std::string_view kLoopTarget = "tuvra_sharer";

struct Rebuild {
  std::shared_ptr<InputControllerState> state;
  std::uint64_t session;
  std::uint64_t serial;
  InputControllerFactory factory;
  std::stop_token stop;
  rt::Duration limit;
  std::int32_t x, y;
  std::uint32_t width, height;
};

rt::Task<void> install_controller(std::shared_ptr<const Rebuild> r) {
  auto made = co_await create_controller_within(r->factory, r->x, r->y, r->width, r->height, r->limit);
  if (!made) {
    TLOG_WARN(kLoopTarget, "[streaming_loop] InputController re-init failed: {}", made.error());
    co_return;
  }
  std::shared_ptr<InputController> left = *made;
  {
    auto slot = co_await lock_within(*r->state, r->limit);
    if (slot && (*slot)->session == r->session && r->serial > (*slot)->installed_serial &&
        !r->stop.stop_requested()) {
      (*made)->adopt_pause((*slot)->paused);
      left = std::exchange((*slot)->controller, std::move(*made));
      (*slot)->installed_serial = r->serial;
    }
  }
  (void)co_await drop_controller_within(std::move(left), r->limit);
}

}  // namespace

RebuildInput rebuild_input_for(std::shared_ptr<InputControllerState> state, std::uint64_t session,
                               InputControllerFactory factory, std::stop_token stop, rt::Duration limit) {
  auto serials = std::make_shared<std::atomic<std::uint64_t>>(0);
  return [state = std::move(state), session, factory = std::move(factory), stop = std::move(stop), limit,
          serials](std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height) {
    auto rebuild = std::make_shared<const Rebuild>(
        Rebuild{state, session, ++*serials, factory, stop, limit, x, y, width, height});
    rt::spawn(install_controller(std::move(rebuild)), "input-rebuild");
  };
}

}  // namespace tuvra
