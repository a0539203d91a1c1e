/*
 * Turns server texts into page events and runs the single client task of the ad-hoc signalling
 * connection. start_signaling creates the bounded queue and spawns run_signaling with its receiver
 * on a strand of its own. It then installs a copy of the sender as the ad-hoc outbound sink and
 * stores the sender in SignalingState. confirm_peer sends through the stored sender, and on a
 * refusal it drops both handles. run_client polls the queue, the socket events and the ping
 * schedule in that order, and waits on all three when none is ready. A returned reason becomes one
 * disconnected event; a nullopt ends the client without one.
 */
#include "session/signaling.hpp"

#include <fmt/format.h>

#include <array>

#include "log/emit_or_warn.hpp"
#include "net/backend_url.hpp"
#include "net/tls_roots.hpp"
#include "net/url.hpp"
#include "net/ws_client.hpp"
#include "peer/join_work.hpp"
#include "rt/replace_then_drop.hpp"
#include "rt/spawn_on.hpp"
#include "session/outbound.hpp"
#include "text/quoted.hpp"

namespace tuvra {
namespace {

// Wraps a failure reason as {"reason": reason} for the disconnected event.
json::Json disconnected_payload(const std::string& reason) { return json::Json{{"reason", reason}}; }

// ---- The client task ----

using Clock = std::chrono::steady_clock;
using net::WsConnection;
using net::WsEvent;

// Runs until a failure (its reason) or the queue closing (nullopt). The
// connection is dropped when this returns.
rt::Task<std::optional<std::string>> run_client(AppHandle& app, const std::string& url,
                                                rt::Receiver<Outgoing>& queue,
                                                const SignalingTimings& timings) {
  std::string origin = sharer_origin(url);
  auto target = net::parse_url(url);
  // The URL is parsed and the origin header value is checked before any network work. Either
  // failure ends the client with a reason, so the page gets a disconnected event.
  if (!target) co_return "invalid signaling url: " + target.error();
  if (!net::valid_header_value(origin)) {
    co_return fmt::format("invalid origin {}: failed to parse header value", text::quoted_literal(origin));
  }
  auto tls = shared_tls_client_config();
  net::WsLimits limits{timings.connect_limit, timings.pong_timeout};
  // Built outside the co_await: docs/coroutines.md.
  std::vector<std::pair<std::string, std::string>> no_headers;
  // Closing the queue ends a connect under way as it ends a running client.
  using namespace boost::asio::experimental::awaitable_operators;
  // The connect races queue.abandoned(). Alternative 1 winning means every sender went away during
  // the connect, and that is a quiet end like a closed queue.
  auto raced = co_await (
      WsConnection::connect(std::move(*target), origin, std::move(tls), limits, std::move(no_headers)) ||
      queue.abandoned());
  if (raced.index() == 1) co_return std::nullopt;
  auto connected = std::move(std::get<0>(raced));
  if (!connected) co_return "connect failed: " + connected.error();
  std::shared_ptr<WsConnection> ws = std::move(*connected);
  // Once connected, every return path below, failures included, drops the connection through this
  // guard's destructor.
  struct DropOnExit {
    std::shared_ptr<WsConnection> ws;
    ~DropOnExit() { ws->drop(); }
  } drop_on_exit{ws};

  // The register frame with the sharer role goes first. Queued frames are sent only after it has
  // been written.
  auto register_text = serialize_outgoing(Outgoing{Outgoing::Register{std::string(kSharerRole)}});
  if (!register_text) co_return "serialize error: " + register_text.error();
  if (!co_await ws->send_text(std::move(*register_text))) co_return std::string("send failed on register");

  // The schedule starts at registration. registered also stands in for the last pong until one
  // arrives: with a 30 s interval and a 90 s timeout, a server that never answers is pinged at 30,
  // 60 and 90 s and given up at the 120 s tick.
  Clock::time_point registered = Clock::now();
  PingSchedule ticks(registered, timings.ping_interval, timings.pong_timeout);
  // The max keeps a pong time earlier than registration from counting.
  auto last_pong = [&] { return std::max(registered, ws->last_pong().value_or(registered)); };

  for (;;) {
    // Fixed order: a queued frame first, then the socket, then the timer.
    auto frame = queue.try_recv();
    if (frame) {
      auto text = serialize_outgoing(*frame);
      if (!text) co_return "serialize error: " + text.error();
      if (!co_await ws->send_text(std::move(*text))) co_return std::string("send failed");
      continue;
    }
    // Closed means every sender is gone; the queue has already been drained by the branch above.
    // Empty falls through to the socket.
    if (frame.error() == rt::TryRecvError::Closed) {
      co_await ws->close(std::nullopt, timings.close_limit);
      co_return std::nullopt;
    }

    auto event = ws->events().try_recv();
    if (event) {
      switch (event->kind) {
        case WsEvent::Kind::Text:
          // A server error frame also arrives here. It emits disconnected but leaves the loop
          // running.
          handle_incoming(event->data, app);
          continue;
        case WsEvent::Kind::Binary:
          continue;
        case WsEvent::Kind::Close: {
          std::optional<CloseFrame> close;
          // The code and reason are copied only when the peer sent a close payload; otherwise
          // describe_close formats an empty frame.
          if (event->close) close = CloseFrame{event->close->code, event->close->reason};
          co_return describe_close(format_close_frame(close));
        }
        case WsEvent::Kind::Eof:
          co_return std::string("socket EOF");
        case WsEvent::Kind::Error:
          co_return "read: " + event->data;
      }
    }
    // An event channel that closes without a Close or Eof event is reported like EOF.
    if (event.error() == rt::TryRecvError::Closed) co_return std::string("socket EOF");

    Clock::time_point now = Clock::now();
    if (now >= ticks.next_due()) {
      // take moves next_due on before its verdict. A false verdict ends the client with the time
      // elapsed since the last pong.
      if (!ticks.take(now, last_pong())) co_return no_pong_reason(Clock::now() - last_pong());
      // Built outside the co_await: docs/coroutines.md.
      std::string no_payload;
      if (!co_await ws->ping(std::move(no_payload))) co_return std::string("write half closed during ping");
      continue;
    }

    using namespace boost::asio::experimental::awaitable_operators;
    // Wakes when a frame is queued, a socket event arrives or the tick falls due. The loop then
    // checks all three again in the fixed order, so a ready frame always goes before a socket
    // event.
    co_await (queue.ready() || ws->events().ready() || rt::sleep(ticks.next_due() - now));
  }
}

}  // namespace

void handle_incoming(std::string_view text, AppHandle& app) {
  auto frame = deserialize_incoming(text);
  // The parse error is discarded: a malformed or over-long frame produces no event and does not
  // end the connection.
  if (!frame) return;
  struct Emitter {
    AppHandle& app;
    void operator()(const Incoming::CodeAssigned& f) const {
      emit_or_warn(app, "code-assigned", json::Json{{"code", f.code}, {"expiresInSec", f.expires_in_sec}});
    }
    void operator()(const Incoming::PeerJoined& f) const {
      start_join_work();
      // A missing country reaches the page as JSON null rather than an absent key.
      json::Json country = f.viewer_info.country ? json::Json(*f.viewer_info.country) : json::Json(nullptr);
      emit_or_warn(app, "peer-joined",
                   json::Json{{"ipPrefix", f.viewer_info.ip_prefix}, {"country", country}});
    }
    void operator()(const Incoming::Relay& f) const {
      emit_or_warn(app, "relay", json::Json{{"payload", f.payload}});
    }
    void operator()(const Incoming::Error& f) const {
      // The code and message were already cut to kMaxErrorTextLength by the reader and are joined
      // as "code: message".
      emit_disconnected(app, json::Json{{"reason", f.code + ": " + f.message}});
    }
  };
  std::visit(Emitter{app}, frame->frame);
}

void emit_disconnected(AppHandle& app, const json::Json& payload) {
  emit_or_warn(app, "disconnected", payload);
}

// A tick up to 5 ms late counts as taken at its due time. With a 30 s interval and due at 30 s,
// now = 30.003 s takes 30 s and sets the next tick to 60 s, while now = 31 s takes 31 s and sets
// it to 61 s. The verdict compares the taken time, not now, with the last pong.
bool PingSchedule::take(Clock::time_point now, Clock::time_point last_pong) {
  // Wake-up latency below this is noise, not a late tick.
  constexpr auto kLateAfter = std::chrono::milliseconds(5);
  Clock::time_point due = next_due_;
  bool late = now > due + kLateAfter;
  Clock::time_point taken = late ? now : due;
  next_due_ = taken + interval_;
  return taken - last_pong <= pong_timeout_;
}

rt::Task<void> run_signaling(App app, std::string url, rt::Receiver<Outgoing> queue,
                             SignalingTimings timings) {
  std::optional<std::string> failure;
  {
    // The receiver goes with the connection, so later sends fail at once.
    rt::Receiver<Outgoing> owned = std::move(queue);
    failure = co_await run_client(*app, url, owned, timings);
  }
  // The block has ended, so the receiver is already gone when the event is emitted. No event is
  // emitted for a nullopt.
  if (failure) emit_disconnected(*app, disconnected_payload(*failure));
}

void spawn_signaling(App app, std::string url, rt::Receiver<Outgoing> queue, SignalingTimings timings) {
  rt::spawn_on_new_strand(run_signaling(std::move(app), std::move(url), std::move(queue), timings),
                          "signaling");
}

rt::Task<std::expected<void, std::string>> start_signaling(App app, std::shared_ptr<SignalingState> state,
                                                           std::shared_ptr<StreamOwner> owner,
                                                           std::shared_ptr<OutboundSinkState> outbound_state,
                                                           SignalingTimings timings) {
  bool has_sender;
  {
    std::lock_guard lock(state->mutex);
    has_sender = state->sender.has_value();
  }
  // An already running client is reported before a live session, and no work starts for either.
  if (has_sender) co_return std::unexpected(std::string(kSignalingAlreadyRunning));
  if (owner->session_alive()) co_return std::unexpected(std::string(kPeerStillAlive));

  auto url = backend_ws_url();
  if (!url) co_return std::unexpected(url.error());
  // The sender is copied into the ad-hoc sink below, and the original is kept in SignalingState.
  auto [sender, receiver] = rt::channel<Outgoing>(kSignalingQueueCapacity);
  spawn_signaling(app, std::move(*url), std::move(receiver), timings);
  OutboundSink sink(OutboundSink::Adhoc{sender});
  // The sink is installed before the sender is published in SignalingState.
  co_await install_outbound_sink(*outbound_state, std::move(sink));
  {
    std::unique_lock lock(state->mutex);
    rt::replace_then_drop(lock, state->sender, std::move(sender));
  }
  co_return std::expected<void, std::string>{};
}

rt::Task<std::expected<void, std::string>> confirm_peer(bool accepted, std::shared_ptr<SignalingState> state,
                                                        std::shared_ptr<OutboundSinkState> outbound_state) {
  std::optional<rt::Sender<Outgoing>> sender;
  {
    std::lock_guard lock(state->mutex);
    // Copied under the plain mutex and released before the await, so the mutex is never held
    // across a suspension.
    sender = state->sender;
  }
  if (!sender) co_return std::unexpected(std::string(kSignalingNotStarted));
  Outgoing confirm{Outgoing::Confirm{accepted}};
  if (!co_await sender->send(std::move(confirm))) {
    co_return std::unexpected(std::string(kChannelClosed));
  }
  // On a refusal the stored sender and the ad-hoc sink are both dropped after the Confirm is
  // queued. When these were the last senders, the client writes what is still queued, Confirm
  // included, then closes.
  if (!accepted) {
    {
      std::unique_lock lock(state->mutex);
      rt::replace_then_drop(lock, state->sender, std::nullopt);
    }
    co_await clear_adhoc_outbound_sink(*outbound_state);
  }
  co_return std::expected<void, std::string>{};
}

}  // namespace tuvra
