#include "session/stream_start.hpp"

#include <fmt/format.h>

#include "files/files_task.hpp"
#include "files/naming.hpp"
#include "input/controller.hpp"
#include "input/pause_hotkeys.hpp"
#include "input/task.hpp"
#include "log/debug_log.hpp"
#include "log/emit_or_warn.hpp"
#include "media/rtcp_reader.hpp"
#include "media/rtp_writer.hpp"
#include "media/stream_counters.hpp"
#include "session/bounded_steps.hpp"
#include "session/data_channels.hpp"
#include "session/monitor_switch.hpp"
#include "session/outbound.hpp"
#include "session/turn_config.hpp"
#include "unattended/state.hpp"

namespace tuvra {
namespace {

constexpr std::string_view kTarget = "tuvra_sharer";
constexpr std::string_view kOsName = "linux";
constexpr std::string_view kArchitecture = "x86_64";
constexpr std::string_view kUnwindCloseLine = "[start_streaming] peer close during unwind";

LocalCandidateCallback relay_local_candidates(std::shared_ptr<OutboundSinkState> outbound) {
  return [outbound = std::move(outbound)](json::Json payload) {
    rt::spawn(on_local_ice_candidate(std::move(payload), outbound), "local-ice");
  };
}

PeerFailureCallback report_peer_failure(StreamingFailedCallback on_failure) {
  return [on_failure = std::move(on_failure)](std::string reason) {
    if (on_failure && *on_failure) (*on_failure)(reason);
  };
}

rt::Task<void> release_held_input(std::shared_ptr<InputControllerState> input, rt::Duration limit) {
  std::shared_ptr<InputController> controller;
  {
    auto slot = co_await input->lock();
    controller = slot->controller;
  }
  co_await release_held_within(std::move(controller), limit);
}

// A viewer that is gone cannot let go of what it holds, and a held key repeats
// into whatever window has the focus (this program's own included) at the
// server's repeat rate. So its input is released as soon as the connection is
// reported lost, not only when the page's grace has run out.
IceStateCallback release_input_when_lost(IceStateCallback report, std::shared_ptr<InputControllerState> input,
                                         rt::Duration limit) {
  return [report = std::move(report), input = std::move(input), limit](IceConnectionState state) {
    report(state);
    if (state == IceConnectionState::Disconnected || state == IceConnectionState::Failed) {
      rt::spawn(release_held_input(input, limit), "input-release-on-loss");
    }
  };
}

// What a new session's peer is given: its callbacks hold the session's parts,
// never the session, for the session owns the peer. The peer's handler of the
// data channels holds the only senders of the input and files queues.
struct PeerWiring {
  App app;
  std::shared_ptr<InputControllerState> input;
  rt::Sender<InputCommand> input_tx;
  rt::Sender<FilesMessage> files_tx;
  StreamingFailedCallback on_failure;
  std::uint64_t epoch = 0;
  rt::Duration release_limit{};
};

PeerCallbacks peer_callbacks(const ManagedStates& s, PeerWiring w) {
  PeerCallbacks callbacks;
  callbacks.on_local_candidate = relay_local_candidates(s.outbound);
  callbacks.on_ice_state = release_input_when_lost(on_ice_state_changed(w.app), w.input, w.release_limit);
  callbacks.on_connection_type = on_connection_type(w.app, s.outbound, s.bytes, w.epoch);
  callbacks.on_failure = report_peer_failure(w.on_failure);
  callbacks.on_data_channel =
      route_data_channels(std::move(w.input_tx), std::move(w.files_tx), callbacks.files_channel);
  return callbacks;
}

// What a start that gives up has made besides its session's parts.
struct Leftovers {
  std::optional<rt::Receiver<FilesMessage>> files_rx;
  std::optional<rt::Receiver<InputCommand>> input_rx;
  std::optional<Vp8Encoder> encoder;
  std::optional<ScreenCapturer> capturer;
};

rt::Task<CommandResult> unwind(std::shared_ptr<StreamSession> session, Leftovers left,
                               const TeardownTimings& timings, std::string error) {
  debug_log("[start_streaming] failed after peer construction — closing peer");
  co_await end_session(std::move(session), timings, kUnwindCloseLine);
  left.files_rx.reset();
  left.input_rx.reset();
  left.encoder.reset();
  left.capturer.reset();
  co_return std::unexpected(std::move(error));
}

}  // namespace

IceStateCallback on_ice_state_changed(App app) {
  return [app = std::move(app)](IceConnectionState state) {
    std::string text(ice_state_text(state));
    debug_log(fmt::format("[ice-state] {}", text));
    emit_or_warn(*app, "ice-state", json::Json(text), kTarget);
  };
}

ConnectionTypeCallback on_connection_type(App app, std::shared_ptr<OutboundSinkState> outbound,
                                          std::shared_ptr<StreamCountersState> bytes, std::uint64_t epoch) {
  return
      [app = std::move(app), outbound = std::move(outbound), bytes = std::move(bytes), epoch](bool relayed) {
        std::string kind = relayed ? "relay" : "p2p";
        debug_log(fmt::format("[ice-connected] type={}", kind));
        emit_or_warn(*app, "connection-type", json::Json(kind), kTarget);
        bytes->note_connection_type(relayed);
        rt::spawn(on_ice_connected(epoch, bytes, outbound, relayed), "ice-connected");
      };
}

namespace {

// The arguments of a command with dependencies travel in one heap block: it
// keeps the coroutine frame small, which g++ 12 needs to stay quiet about the
// runtime's frame allocator.
struct StreamArgs {
  CommandContext ctx;
  std::uint32_t monitor_id;
  std::string session_code;
  StreamingDeps deps;
};

// Whether a start may go on: false, with the start's refusal, while a stream
// runs, or while a teardown or a start ahead still holds the line past the
// limit. Taken in line, so a teardown the page asked for earlier has finished.
rt::Task<std::expected<void, std::string>> check_nothing_runs(const ManagedStates& s,
                                                              const StartLimits& limits) {
  auto check = s.owner->admit(StreamOwner::Kind::Step);
  if (!co_await s.owner->wait_turn(check, limits.teardown))
    co_return std::unexpected(std::string(kStartStillRunning));
  if (s.owner->current()) co_return std::unexpected(std::string(kStreamAlreadyRunning));
  co_return std::expected<void, std::string>{};
}

// Publishes the session in one step against teardowns: with the owner's turn
// held no teardown runs meanwhile; one admitted since the start was stamped
// has voided it.
rt::Task<std::expected<void, std::string>> publish(const ManagedStates& s, const Admission& start,
                                                   std::shared_ptr<StreamSession> session,
                                                   const StartLimits& limits) {
  auto step = s.owner->admit(StreamOwner::Kind::Step);
  if (!co_await s.owner->wait_turn(step, limits.teardown) || !s.owner->valid(start)) {
    co_return std::unexpected(std::string(kStartCrossedByTeardown));
  }
  s.owner->set_current(std::move(session));
  // An unattended technician's rejoin is honoured while this stream runs.
  note_stream_started(*s.unattended);
  co_return std::expected<void, std::string>{};
}

// The session's parts that need no wait: its controller, its table and its
// switch channel. Nobody else has them before the session is published.
rt::Task<void> fill_parts(StreamSession& session, std::shared_ptr<InputController> controller,
                          rt::Sender<SwitchMessage> switch_tx) {
  {
    auto slot = co_await session.input->lock();
    slot->controller = std::move(controller);
  }
  {
    auto table = co_await session.files->lock();
    *table = std::make_shared<IncomingTransfers>(download_dir());
  }
  std::lock_guard lock(session.switcher.mutex);
  session.switcher.sender.emplace(std::move(switch_tx));
}

rt::Task<CommandResult> run_start(std::unique_ptr<StreamArgs> args) {
  const CommandContext& ctx = args->ctx;
  const ManagedStates& s = ctx.states;
  std::uint32_t monitor_id = args->monitor_id;
  StreamingDeps& deps = args->deps;
  const StartLimits& limits = deps.limits;
  std::string session_code = std::move(args->session_code);
  debug_log(fmt::format("[start_streaming] enter monitor_id={} session_code=*** os={} arch={} v{}",
                        monitor_id, kOsName, kArchitecture, TUVRA_VERSION));
  // A teardown admitted from now on ends this start too, wherever it is.
  std::shared_ptr<Admission> admission =
      ctx.admission ? ctx.admission : s.owner->admit(StreamOwner::Kind::Start);
  // Every step of a start is bounded, so the one ahead lets go within this
  // limit as a rule; whether a stream runs is for that one's check to say.
  auto serial = co_await lock_within(s.owner->starts(), limits.start_ahead);
  if (!serial) co_return std::unexpected(std::string(kStartStillRunning));
  if (auto free = co_await check_nothing_runs(s, limits); !free) co_return std::unexpected(free.error());
  if (!s.owner->valid(*admission)) co_return std::unexpected(std::string(kStartCrossedByTeardown));

  // Built outside the co_await: docs/coroutines.md.
  TurnTimings turn_timings;
  auto servers =
      co_await acquire_ice_servers(std::move(session_code), s.outbound, s.unattended, turn_timings);
  if (!servers) co_return std::unexpected(servers.error());
  if (!s.owner->valid(*admission)) co_return std::unexpected(std::string(kStartCrossedByTeardown));
  // The session's parts the peer's callbacks hold come first: the peer has
  // its callbacks from its start.
  auto input = std::make_shared<InputControllerState>();
  auto [input_tx, input_rx] = rt::channel<InputCommand>(kInputQueueCapacity);
  auto [files_tx, files_rx] = rt::channel<FilesMessage>(kFilesQueueCapacity);
  auto on_failure = streaming_failed_callback(ctx.app);
  std::uint64_t epoch = s.bytes->begin_session();
  // Built outside the co_await: docs/coroutines.md.
  PeerCallbacks callbacks = peer_callbacks(s, {.app = ctx.app,
                                               .input = input,
                                               .input_tx = std::move(input_tx),
                                               .files_tx = std::move(files_tx),
                                               .on_failure = on_failure,
                                               .epoch = epoch,
                                               .release_limit = deps.unwind_timings.close_limit});
  auto created = co_await WebRtcPeer::create(std::move(*servers), deps.peer_options, std::move(callbacks));
  if (!created) {
    debug_log(fmt::format("[start_streaming] peer::new failed: {}", created.error()));
    co_return std::unexpected(created.error());
  }
  auto session =
      std::make_shared<StreamSession>(s.owner->new_session_id(), std::move(*created), std::move(input));
  WebRtcPeer& peer = *session->peer;
  Leftovers left;
  left.files_rx.emplace(std::move(files_rx));
  left.input_rx.emplace(std::move(input_rx));

  CongestionState congestion;
  congestion.current_kbps = kInitialBitrateKbps;
  spawn_rtcp_reader(peer.rtp_sender(), s.bytes, congestion);

  debug_log("[start_streaming] before ScreenCapturer::start");
  auto capturer = co_await deps.start_capture(monitor_id);
  if (!capturer) {
    debug_log(fmt::format("[start_streaming] ScreenCapturer::start FAILED: {}", capturer.error()));
    co_return co_await unwind(std::move(session), std::move(left), deps.unwind_timings, capturer.error());
  }
  std::uint32_t width = capturer->width;
  std::uint32_t height = capturer->height;
  debug_log(fmt::format("[start_streaming] capturer ready {}x{}", width, height));

  auto encoder = co_await new_encoder_off_runtime(deps, width, height);
  left.capturer.emplace(std::move(*capturer));
  if (!encoder) {
    debug_log(
        fmt::format("[start_streaming] Vp8Encoder::new FAILED ({}x{}): {}", width, height, encoder.error()));
    co_return co_await unwind(std::move(session), std::move(left), deps.unwind_timings, encoder.error());
  }
  left.encoder.emplace(std::move(*encoder));
  debug_log("[start_streaming] encoder ready");

  // The input takes the rectangle the capture found for this monitor.
  auto controller = co_await create_controller_within(deps.new_input_controller, left.capturer->x,
                                                      left.capturer->y, width, height, limits.controller);
  if (!controller || !s.owner->valid(*admission)) {
    std::string error = controller ? std::string(kStartCrossedByTeardown) : controller.error();
    if (controller) {
      auto slot = co_await session->input->lock();
      slot->controller = std::move(*controller);
    }
    co_return co_await unwind(std::move(session), std::move(left), deps.unwind_timings, std::move(error));
  }
  auto [switch_tx, switch_rx] = rt::channel<SwitchMessage>(kSwitchChannelCapacity);
  co_await fill_parts(*session, std::move(*controller), std::move(switch_tx));

  // Registered for this session only: its presses reach only this session's
  // input, and a registration that overruns its limit takes nothing once the
  // session has ended it.
  session->hotkeys = PauseHotkeys::for_session(ctx.app, session->input, deps.unwind_timings.close_limit);
  auto hotkeys = co_await register_hotkeys_within(session->hotkeys, limits.hotkeys);
  if (!hotkeys) {
    TLOG_WARN(kTarget, "pause hotkey registration failed (continuing without it): {}", hotkeys.error());
    debug_log(
        fmt::format("[start_streaming] pause hotkey registration failed (non-fatal): {}", hotkeys.error()));
  }

  if (auto published = co_await publish(s, *admission, session, limits); !published) {
    co_return co_await unwind(std::move(session), std::move(left), deps.unwind_timings, published.error());
  }

  rt::spawn(input_task(std::move(*left.input_rx), session->input), "input-task");
  rt::spawn(files_task(ctx.app, std::move(*left.files_rx), session->files, session->peer), "files-task");

  auto rebuild = rebuild_input_for(session->input, deps.new_input_controller, session->stop.get_token());
  rt::spawn(streaming_loop_writer(peer.video_track(), std::move(*left.capturer), std::move(*left.encoder),
                                  std::move(switch_rx), s.bytes, on_failure, std::move(rebuild),
                                  session->stop.get_token(), deps.loop_config),
            "rtp-writer");
  debug_log("[start_streaming] success — streaming loop spawned");
  co_return json::Json(nullptr);
}

}  // namespace

rt::Task<CommandResult> start_streaming(CommandContext ctx, std::uint32_t monitor_id,
                                        std::string session_code, StreamingDeps deps) {
  return run_start(std::make_unique<StreamArgs>(
      StreamArgs{std::move(ctx), monitor_id, std::move(session_code), std::move(deps)}));
}

}  // namespace tuvra
