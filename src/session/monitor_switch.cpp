// A monitor switch: the running loop lets go of its capture, a capture and an
// encoder of the new monitor are made, and the loop takes them with the
// monitor's rectangle; the session's input follows the video there.
#include "session/monitor_switch.hpp"

#include <fmt/format.h>

#include <atomic>

#include "input/controller.hpp"
#include "log/debug_log.hpp"
#include "log/logger.hpp"
#include "rt/blocking_pool.hpp"
#include "rt/timeout.hpp"
#include "session/stream_session.hpp"

namespace tuvra {

namespace {

// The loop has let go of its capture: true once it answered, false when it
// ended with the request unread or did not answer in time.
rt::Task<bool> loop_stopped(rt::OneshotReceiver<std::monostate> ack, rt::Duration limit) {
  auto answered = co_await rt::timeout(limit, ack.recv());
  co_return answered&&* answered;
}

// The arguments travel in one heap block, as a start's do.
struct SwitchArgs {
  CommandContext ctx;
  std::uint32_t monitor_id;
  StreamingDeps deps;
};

rt::Task<CommandResult> run_switch(std::unique_ptr<SwitchArgs> args) {
  const CommandContext& ctx = args->ctx;
  std::uint32_t monitor_id = args->monitor_id;
  StreamingDeps& deps = args->deps;
  debug_log(fmt::format("[switch_monitor] requested monitor_id={}", monitor_id));
  // The session this switch is for: once it stops, the new capture is dropped
  // here or by its loop, and no controller of it reaches the session's input.
  std::shared_ptr<StreamSession> session = ctx.states.owner->current();
  if (!session) co_return std::unexpected(std::string(kNoActiveStream));
  std::stop_token stopped = session->stop.get_token();
  std::optional<rt::Sender<SwitchMessage>> sender;
  {
    std::lock_guard lock(session->switcher.mutex);
    sender = session->switcher.sender;
  }
  session.reset();
  if (!sender) co_return std::unexpected(std::string(kNoActiveStream));

  auto [ack_tx, ack_rx] = rt::oneshot<std::monostate>();
  SwitchMessage stop{SwitchMessage::Stop{std::move(ack_tx)}};
  if (!co_await sender->send(std::move(stop))) co_return std::unexpected(std::string(kSwitchChannelClosed));
  // A dropped acknowledgement means the loop ended with the request unread: a
  // capture started now would have no loop to run in.
  if (!co_await loop_stopped(std::move(ack_rx), deps.limits.loop_ack))
    co_return std::unexpected(std::string(kSwitchChannelClosed));

  auto capturer = co_await deps.start_capture(monitor_id);
  if (!capturer) {
    debug_log(fmt::format("[switch_monitor] capturer start failed: {}", capturer.error()));
    co_return std::unexpected(capturer.error());
  }
  std::uint32_t width = capturer->width;
  std::uint32_t height = capturer->height;
  auto encoder = co_await new_encoder_off_runtime(deps, width, height);
  if (!encoder) {
    debug_log(fmt::format("[switch_monitor] capturer start failed: {}", encoder.error()));
    co_return std::unexpected(encoder.error());
  }

  // The rectangle the capture found: the input follows the video there.
  std::int32_t x = capturer->x;
  std::int32_t y = capturer->y;
  debug_log(
      fmt::format("[switch_monitor] new capturer ready {}x{} @ ({},{}), queueing swap", width, height, x, y));
  if (stopped.stop_requested()) co_return std::unexpected(std::string(kSwitchChannelClosed));
  SwitchMessage replace{
      SwitchMessage::Replace{std::move(*capturer), std::move(*encoder), x, y, width, height}};
  if (!co_await sender->send(std::move(replace)))
    co_return std::unexpected(std::string(kSwitchChannelClosed));
  co_return json::Json(nullptr);
}

}  // namespace

rt::Task<CommandResult> switch_monitor(CommandContext ctx, std::uint32_t monitor_id, StreamingDeps deps) {
  return run_switch(std::make_unique<SwitchArgs>(SwitchArgs{std::move(ctx), monitor_id, std::move(deps)}));
}

namespace {

constexpr std::string_view kLoopTarget = "tuvra_sharer";

}  // namespace

RebuildInput rebuild_input_for(std::shared_ptr<InputControllerState> input, InputControllerFactory factory,
                               std::stop_token stop) {
  auto serials = std::make_shared<std::atomic<std::uint64_t>>(0);
  return [input = std::move(input), factory = std::move(factory), stop = std::move(stop), serials](
             std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height) {
    const std::uint64_t serial = ++*serials;
    // Called on the streaming loop's thread, which never waits for the slot.
    // No one waits for this job either: a controller made late is still put
    // in while it is the newest one of a running session, and every
    // reference it drops is dropped here, off the runtime's threads.
    rt::post_may_hang([input, factory, stop, serial, x, y, width, height] {
      std::shared_ptr<InputController> old;
      {
        auto slot = input->lock_blocking();
        // A newer switch got here first: its controller stays.
        if (serial < slot->switch_serial) return;
        slot->switch_serial = serial;
        old = take_controller(*slot);
      }
      old.reset();
      auto made = factory(x, y, width, height);
      if (!made) {
        TLOG_WARN(kLoopTarget, "[streaming_loop] InputController re-init failed: {}", made.error());
        return;
      }
      std::shared_ptr<InputController> controller = std::move(*made);
      {
        auto slot = input->lock_blocking();
        if (slot->switch_serial == serial && !stop.stop_requested()) {
          controller->adopt_pause(slot->paused);
          slot->controller = std::move(controller);
        }
      }
      controller.reset();
    });
  };
}

}  // namespace tuvra
