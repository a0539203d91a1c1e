/*
 * Runs the unattended backend connection as one long-lived coroutine. run_heartbeat builds a
 * Connection for each attempt, and that Connection's run loop serves the outbound queue, then the
 * socket's events, then a ping ticker, until it ends in one Outcome. Stopped, Revoked and
 * Superseded end the task. Lost emits Disconnected and Reconnecting, waits out a jittered
 * exponential back-off and starts a new Connection. Every event goes through offer_event, so the
 * outbound queue keeps draining while the event queue is full. Frames queued before the backend's
 * greeting wait in a bounded buffer and are flushed in order once the greeting arrives.
 */
#include "unattended/heartbeat.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <limits>
#include <random>

#include "log/logger.hpp"
#include "net/backend_url.hpp"
#include "net/close_reason.hpp"
#include "net/tls_roots.hpp"
#include "net/url.hpp"
#include "platform/random.hpp"
#include "rt/spawn_on.hpp"

namespace tuvra {
namespace {

constexpr std::string_view kHeartbeatLogTarget = "tuvra_sharer::heartbeat";
constexpr std::uint16_t kCloseRevoked = 4401;
constexpr std::uint16_t kCloseSuperseded = 4408;
constexpr std::uint16_t kCloseRateLimited = 4429;
constexpr std::string_view kRateLimitReason = "rate limit";

using Clock = std::chrono::steady_clock;
using net::WsConnection;
using net::WsEvent;

// How a Connection ended. Stopped means Stop or a closed outbound queue, Revoked and Superseded
// come from close codes, and Lost covers everything else; established records whether the greeting
// had arrived, and run_heartbeat uses it to reset the attempt counter.
struct Stopped {};
struct Revoked {};
struct Superseded {};
struct Lost {
  std::string reason;
  bool rate_limited = false;
  bool established = false;
};
using Outcome = std::variant<Stopped, Revoked, Superseded, Lost>;

// Clamps negative durations to 0, so the unsigned arithmetic in backoff_delay and apply_jitter
// never sees a wrapped value.
std::uint64_t to_ns(rt::Duration d) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  return ns <= 0 ? 0 : static_cast<std::uint64_t>(ns);
}
// Clamps to the int64 maximum before converting, so a saturated uint64 (for example from
// shifted_saturating) does not turn into a negative duration.
rt::Duration from_ns(std::uint64_t ns) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return std::chrono::duration_cast<rt::Duration>(
      std::chrono::nanoseconds(static_cast<std::int64_t>(std::min(ns, kMax))));
}
// Saturates at the uint64 maximum instead of losing high bits. For example 1e9 << 30 is about
// 1.07e18 and fits, but for 1e9 << 35 the value exceeds max >> 35 (about 5.4e8), so the result is
// max. Zero stays zero for any shift, including 64 and above.
std::uint64_t shifted_saturating(std::uint64_t value, std::uint32_t shift) {
  if (value == 0) return 0;
  if (shift >= 64 || value > (std::numeric_limits<std::uint64_t>::max() >> shift))
    return std::numeric_limits<std::uint64_t>::max();
  return value << shift;
}
// Stops the attempt counter at its maximum rather than letting it wrap to 0, which would restart
// the back-off at base.
std::uint32_t saturating_increment(std::uint32_t n) {
  return n == std::numeric_limits<std::uint32_t>::max() ? n : n + 1;
}

// What came off the outbound queue while an event waited for room: an item,
// or nullopt for a closed queue.
using Taken = std::optional<HeartbeatOutbound>;

// Puts the event on the event queue (a closed one swallows it) and returns
// nullopt. While the queue is full, the outbound queue is not left to fill
// up behind it: its next item is taken instead and handed back, and the
// caller deals with it and offers the event again. The event task waits for
// room in the outbound queue when it answers the backend, so a heartbeat
// that stopped taking outbound items while it waited for the event task
// would wait for ever.
rt::Task<std::optional<Taken>> offer_event(rt::Sender<HeartbeatEvent>& events,
                                           rt::Receiver<HeartbeatOutbound>& outbound, HeartbeatEvent& event) {
  for (;;) {
    // A non-blocking offer: success and a closed event queue both end the call, and only a full
    // queue falls through.
    auto offered = events.offer(event);
    if (offered || offered.error() == rt::TrySendError::Closed) co_return std::nullopt;
    // With the event queue full, one outbound item is taken instead and returned, so the caller
    // can act on it before offering again.
    auto item = outbound.try_recv();
    if (item) co_return Taken(std::move(*item));
    if (item.error() == rt::TryRecvError::Closed) co_return Taken(std::nullopt);
    using namespace boost::asio::experimental::awaitable_operators;
    // Sleeps until the event queue has room or an outbound item is ready, then retries both in the
    // same order.
    co_await (events.room() || outbound.ready());
  }
}

// Between connections an item that comes up while an event waits is dealt
// with as in the back-off: frames are dropped; Stop or a closed queue ends
// the task (true).
bool drop_while_disconnected(const Taken& taken) {
  // An empty Taken means the outbound queue closed, which ends the task the same way Stop does.
  if (!taken || std::holds_alternative<HeartbeatOutbound::Stop>(taken->item)) return true;
  TLOG_DEBUG(kHeartbeatLogTarget, "[heartbeat] dropping outbound frame — disconnected, backoff in progress");
  return false;
}

// An event queued between connections; true when the task is to end.
// Every event is built outside the co_await, here and by the callers: docs/coroutines.md.
template <class E>
rt::Task<bool> emit_disconnected(rt::Sender<HeartbeatEvent>& events,
                                 rt::Receiver<HeartbeatOutbound>& outbound, E e) {
  // The event is built once and offered by reference, so it survives repeated offers while
  // outbound items are drained in between.
  HeartbeatEvent event{std::move(e)};
  for (;;) {
    auto taken = co_await offer_event(events, outbound, event);
    if (!taken) co_return false;
    // A dropped frame leads back to offering the same event again.
    if (drop_while_disconnected(*taken)) co_return true;
  }
}

// One heartbeat connection: from the handshake to its outcome.
class Connection {
 public:
  Connection(const HeartbeatConfig& config, rt::Receiver<HeartbeatOutbound>& outbound,
             rt::Sender<HeartbeatEvent>& events)
      : config_(config), outbound_(outbound), events_(events) {}

  rt::Task<Outcome> run() {
    auto target = net::parse_url(config_.url);
    // A URL that parses but has another scheme is turned into an error, so one check below handles
    // both failures.
    if (target && target->scheme != "ws" && target->scheme != "wss")
      target = std::unexpected("not a WebSocket URL");
    if (!target) co_return lost("invalid ws url: " + target.error());
    net::WsLimits limits{config_.timings.connect_limit, config_.timings.pong_timeout};
    auto connected = co_await WsConnection::connect(std::move(*target), header_value(config_.origin),
                                                    shared_tls_client_config(), limits, extra_headers());
    if (!connected) co_return lost("connect: " + connected.error());
    ws_ = std::move(*connected);
    // Drops the socket on every exit from run after a successful connect, whether the outcome is
    // Stopped, Revoked, Superseded or Lost.
    struct DropOnExit {
      std::shared_ptr<WsConnection> ws;
      ~DropOnExit() { ws->drop(); }
    } drop_on_exit{ws_};

    // Both the pong-silence measurement and the first ping tick count from this time, so a
    // connection that never received a pong is judged from its connect time.
    connected_at_ = Clock::now();
    Clock::time_point next_tick = connected_at_ + config_.timings.ping_interval;
    for (;;) {
      // Biased: a queued frame first, then the socket, then the ping ticker.
      auto item = outbound_.try_recv();
      // A closed outbound queue leaves taken empty, and on_taken treats that exactly like Stop.
      if (item || item.error() == rt::TryRecvError::Closed) {
        Taken taken;
        if (item) taken.emplace(std::move(*item));
        if (auto end = co_await on_taken(std::move(taken))) co_return *end;
        continue;
      }
      auto event = ws_->events().try_recv();
      if (event) {
        if (auto end = co_await on_socket(std::move(*event))) co_return *end;
        continue;
      }
      // A closed socket event queue is treated as a lost connection, the same as an Eof event.
      if (event.error() == rt::TryRecvError::Closed) co_return lost("socket EOF");

      Clock::time_point now = Clock::now();
      if (now >= next_tick) {
        // Keeps a fixed cadence. If the loop fell more than an interval behind (a tick due at 30 s
        // handled at 95 s gives 60 s, which is not after 95 s), the next tick becomes 125 s, with
        // no burst of catch-up pings.
        next_tick += config_.timings.ping_interval;
        if (next_tick <= now) next_tick = now + config_.timings.ping_interval;
        // Checked before each ping: with 30 s pings and a 90 s timeout, a connection stays open
        // through about three unanswered pings.
        auto silent = now - last_pong();
        if (silent > config_.timings.pong_timeout) co_return lost(no_pong_reason(silent));
        std::string empty_payload;
        if (!co_await ws_->ping(std::move(empty_payload))) co_return lost("write half closed during ping");
        continue;
      }
      using namespace boost::asio::experimental::awaitable_operators;
      // Sleeps until any source is ready or the next tick is due; after waking, the loop checks
      // again in priority order.
      co_await (outbound_.ready() || ws_->events().ready() || rt::sleep(next_tick - now));
    }
  }

 private:
  // Copies established_ into the outcome, so run_heartbeat can tell a connection that was greeted
  // from one that failed earlier.
  Lost lost(std::string reason, bool rate_limited = false) const {
    return Lost{std::move(reason), rate_limited, established_};
  }

  // A header whose value has bytes HTTP does not allow is left out.
  static std::optional<std::string> header_value(const std::string& value) {
    if (!net::valid_header_value(value)) return std::nullopt;
    return value;
  }
  // A value with bytes HTTP does not allow (for example a token containing a newline) leaves that
  // header out instead of failing the connect.
  std::vector<std::pair<std::string, std::string>> extra_headers() const {
    std::vector<std::pair<std::string, std::string>> headers;
    if (auto auth = header_value("Bearer " + config_.token))
      headers.emplace_back("Authorization", std::move(*auth));
    if (auto id = header_value(config_.device_id)) headers.emplace_back("X-Tuvra-Device-Id", std::move(*id));
    return headers;
  }

  // Never earlier than the connect time; with no pong recorded yet, the connect time itself.
  Clock::time_point last_pong() const {
    return std::max(connected_at_, ws_->last_pong().value_or(connected_at_));
  }

  // An item of the outbound queue, or its closing (nullopt).
  rt::Task<std::optional<Outcome>> on_taken(Taken taken) {
    // Stop and a closed queue both start a closing handshake bounded by close_limit and end the
    // connection as Stopped.
    if (!taken || std::holds_alternative<HeartbeatOutbound::Stop>(taken->item)) {
      co_await ws_->close(std::nullopt, config_.timings.close_limit);
      co_return Stopped{};
    }
    co_return co_await on_outbound(std::move(std::get<HeartbeatOutbound::Frame>(taken->item).frame));
  }

  // Hands an event over while outbound frames keep being sent (offer_event).
  template <class E>
  rt::Task<std::optional<Outcome>> emit(E e) {
    // Unlike emit_disconnected, an item taken while waiting is sent or buffered through on_taken,
    // and a Stop or failed send ends the connection with that outcome.
    HeartbeatEvent event{std::move(e)};
    for (;;) {
      auto taken = co_await offer_event(events_, outbound_, event);
      if (!taken) co_return std::nullopt;
      if (auto end = co_await on_taken(std::move(*taken))) co_return end;
    }
  }

  rt::Task<std::optional<Outcome>> on_outbound(OutgoingBackendFrame frame) {
    if (established_) {
      // After the greeting, frames go straight to the socket; a failed send ends the connection as
      // Lost.
      if (auto sent = co_await send_backend_frame(*ws_, frame); !sent) co_return lost(sent.error());
      co_return std::nullopt;
    }
    // Before the greeting, the buffer keeps only the newest kPreHelloBufferLimit frames: with 32
    // buffered, a 33rd pushes out the oldest.
    if (pre_hello_.size() >= kPreHelloBufferLimit) {
      TLOG_WARN(kHeartbeatLogTarget,
                "[heartbeat] pre-hello buffer full — dropping the oldest outbound frame");
      pre_hello_.pop_front();
    }
    pre_hello_.push_back(std::move(frame));
    co_return std::nullopt;
  }

  rt::Task<std::optional<Outcome>> on_socket(WsEvent event) {
    switch (event.kind) {
      case WsEvent::Kind::Text:
        co_return co_await on_text(event.data);
      case WsEvent::Kind::Binary:
        // Binary messages are ignored and the connection continues.
        co_return std::nullopt;
      case WsEvent::Kind::Close:
        co_return on_close(event.close);
      case WsEvent::Kind::Eof:
        co_return lost("socket EOF");
      case WsEvent::Kind::Error:
        // An Error falls through to the loss below, which carries the error text in event.data.
        break;
    }
    co_return lost("read: " + event.data);
  }

  Outcome on_close(const std::optional<net::WsCloseFrame>& close) const {
    // The code is nullopt when no close frame came. The dereference of close is reached only when
    // the code equals kCloseRevoked, so the frame is present. A 4401 whose reason is the
    // rate-limit text counts as rate-limited, not as revoked.
    auto code = heartbeat_close_code(close);
    if (code == kCloseRateLimited || (code == kCloseRevoked && close->reason == kRateLimitReason))
      return lost(describe_backend_close(close), true);
    if (code == kCloseRevoked) return Revoked{};
    if (code == kCloseSuperseded) return Superseded{};
    return lost(describe_backend_close(close));
  }

  rt::Task<std::optional<Outcome>> on_text(const std::string& text) {
    auto frame = deserialize_backend_frame(text);
    // Bad frames are logged with their size and the parser's message and skipped, leaving the
    // connection open.
    if (!frame) {
      TLOG_WARN(kHeartbeatLogTarget, "[heartbeat] unknown/malformed backend frame ({} bytes): {}",
                text.size(), frame.error());
      co_return std::nullopt;
    }
    auto& f = frame->frame;
    if (auto* hello = std::get_if<BackendFrame::UnattendedHello>(&f)) {
      // Set before the flush, so frames taken while the Connected event below waits are sent
      // directly rather than buffered again; the buffered frames reach the backend before
      // Connected is emitted.
      established_ = true;
      // Swaps out the buffer, leaving pre_hello_ empty.
      std::deque<OutgoingBackendFrame> buffered = std::exchange(pre_hello_, {});
      for (const auto& item : buffered) {
        if (auto sent = co_await send_backend_frame(*ws_, item); !sent) co_return lost(sent.error());
      }
      HeartbeatEvent::Connected connected{std::move(hello->device_id)};
      co_return co_await emit(std::move(connected));
    }
    if (auto* check = std::get_if<BackendFrame::PwCheck>(&f)) co_return co_await emit(std::move(*check));
    if (auto* joined = std::get_if<BackendFrame::PeerJoined>(&f)) co_return co_await emit(*joined);
    if (auto* relay = std::get_if<BackendFrame::Relay>(&f)) co_return co_await emit(std::move(*relay));
    if (auto* turn = std::get_if<BackendFrame::TurnCredentials>(&f))
      co_return co_await emit(std::move(*turn));
    // A backend error ends the connection as an ordinary loss, so it is retried with back-off.
    if (auto* error = std::get_if<BackendFrame::BackendError>(&f))
      co_return lost(fmt::format("backend error {}: {}", error->code, error->message));
    co_return std::nullopt;
  }

  // These references point into run_heartbeat's frame, which outlives every Connection it creates.
  const HeartbeatConfig& config_;
  rt::Receiver<HeartbeatOutbound>& outbound_;
  rt::Sender<HeartbeatEvent>& events_;
  std::shared_ptr<WsConnection> ws_;
  Clock::time_point connected_at_;
  bool established_ = false;
  std::deque<OutgoingBackendFrame> pre_hello_;
};

// The back-off wait: true when the task must end (Stop or a closed queue).
// Frames that arrive meanwhile are dropped. When the deadline and an item are
// both ready, a coin decides which is taken.
rt::Task<bool> heartbeat_select_backoff(rt::Receiver<HeartbeatOutbound>& outbound, Clock::time_point deadline,
                                        std::minstd_rand& coin) {
  for (;;) {
    Clock::time_point now = Clock::now();
    bool due = now >= deadline;
    // When the deadline is due, a coin flip either ends the wait at once or takes one queued item
    // first, so a busy queue cannot hold the reconnect back for ever and the deadline does not
    // always win over a ready item.
    if (due && (coin() & 1)) co_return false;
    auto item = outbound.try_recv();
    if (item) {
      if (drop_while_disconnected(Taken(std::move(*item)))) co_return true;
      continue;
    }
    if (item.error() == rt::TryRecvError::Closed) co_return true;
    // Due, the coin said take an item, but the queue was empty: the wait ends.
    if (due) co_return false;
    using namespace boost::asio::experimental::awaitable_operators;
    co_await (outbound.ready() || rt::sleep(deadline - now));
  }
}

}  // namespace

HeartbeatConfig heartbeat_config(std::string url, std::string device_id, std::string token,
                                 HeartbeatTimings timings) {
  // The origin is derived before url is moved into the result.
  std::string origin = sharer_origin(url);
  return HeartbeatConfig{std::move(url), std::move(device_id), std::move(token), std::move(origin),
                         std::move(timings)};
}

std::pair<rt::Sender<HeartbeatOutbound>, rt::Receiver<HeartbeatEvent>> spawn_heartbeat(
    HeartbeatConfig config) {
  // Outbound capacity is 16 and event capacity is 64; the run_heartbeat task owns the receiving
  // ends.
  auto [out_tx, out_rx] = rt::channel<HeartbeatOutbound>(kHeartbeatQueueCapacity);
  auto [ev_tx, ev_rx] = rt::channel<HeartbeatEvent>(kHeartbeatEventCapacity);
  rt::spawn_on_new_strand(run_heartbeat(std::move(config), std::move(out_rx), std::move(ev_tx)), "heartbeat");
  return {std::move(out_tx), std::move(ev_rx)};
}

rt::Task<void> run_heartbeat(HeartbeatConfig config, rt::Receiver<HeartbeatOutbound> outbound,
                             rt::Sender<HeartbeatEvent> events) {
  const HeartbeatTimings& t = config.timings;
  // Seeded from the clock; it only breaks ties in heartbeat_select_backoff and plays no part in
  // the jitter.
  std::minstd_rand coin(static_cast<std::minstd_rand::result_type>(Clock::now().time_since_epoch().count()));
  std::uint32_t attempt = 0;
  for (;;) {
    Connection connection(config, outbound, events);
    Outcome outcome = co_await connection.run();
    if (std::holds_alternative<Stopped>(outcome)) co_return;
    if (std::holds_alternative<Revoked>(outcome)) {
      HeartbeatEvent::Revoked revoked;
      // The task ends after Revoked or Superseded whether or not the event could be delivered.
      co_await emit_disconnected(events, outbound, revoked);
      co_return;
    }
    if (std::holds_alternative<Superseded>(outcome)) {
      HeartbeatEvent::Superseded superseded;
      co_await emit_disconnected(events, outbound, superseded);
      co_return;
    }
    Lost& lost = std::get<Lost>(outcome);
    if (lost.rate_limited) {
      // Jumps to at least the attempt whose delay reaches max. With base 1 s and max 60 s that is
      // 6 (64 s), so the next delay is capped at 60 s before jitter.
      attempt = std::max(attempt, rate_limited_attempt(t.backoff_base, t.backoff_max));
      TLOG_WARN(kHeartbeatLogTarget,
                "[heartbeat] backend rate-limited the bearer upgrade — retrying at max backoff");
    } else if (lost.established) {
      // A connection that got the greeting resets the back-off; connects that keep failing before
      // the greeting keep growing it.
      attempt = 0;
    }
    HeartbeatEvent::Disconnected disconnected{std::move(lost.reason)};
    if (co_await emit_disconnected(events, outbound, std::move(disconnected))) co_return;
    // With base 1 s and attempt 3, the delay is 8 s before jitter and between 4 s and 12 s after
    // it.
    rt::Duration delay = apply_jitter(backoff_delay(t.backoff_base, t.backoff_max, attempt), t.random);
    // The reported attempt counts from 1, one ahead of the counter used for the delay.
    HeartbeatEvent::Reconnecting reconnecting{delay, saturating_increment(attempt)};
    if (co_await emit_disconnected(events, outbound, reconnecting)) co_return;
    if (co_await heartbeat_select_backoff(outbound, Clock::now() + delay, coin)) co_return;
    attempt = saturating_increment(attempt);
  }
}

rt::Task<std::expected<void, std::string>> send_backend_frame(net::WsConnection& ws,
                                                              const OutgoingBackendFrame& frame) {
  auto text = serialize_outgoing_backend_frame(frame);
  if (!text) co_return std::unexpected("serialise outgoing: " + text.error());
  if (!co_await ws.send_text(std::move(*text))) co_return std::unexpected(std::string("write half closed"));
  co_return std::expected<void, std::string>{};
}

rt::Duration backoff_delay(rt::Duration base, rt::Duration max, std::uint32_t attempt) {
  std::uint64_t base_ns = to_ns(base);
  if (base_ns == 0) return rt::Duration::zero();
  // The shift is capped at 30. With base 1 s, attempt 3 gives 8 s, and attempt 10 gives 1024 s,
  // which the cap of 60 s reduces to 60 s.
  return from_ns(std::min(shifted_saturating(base_ns, std::min<std::uint32_t>(attempt, 30)), to_ns(max)));
}

std::uint32_t rate_limited_attempt(rt::Duration base, rt::Duration max) {
  // With base 1 s and max 60 s: n = 5 gives 32 s, n = 6 gives 64 s, so the result is 6. A max at
  // or below base gives 0.
  for (std::uint32_t n = 0; n < 30; ++n) {
    if (shifted_saturating(to_ns(base), n) >= to_ns(max)) return n;
  }
  return 30;
}

rt::Duration apply_jitter(rt::Duration d, const JitterSource& random) {
  if (d <= rt::Duration::zero()) return rt::Duration::zero();
  // A caller-supplied source replaces the system one; a failed draw returns d unjittered.
  auto drawn = random ? random() : platform::random_u64();
  if (!drawn) {
    TLOG_WARN(kHeartbeatLogTarget, "[heartbeat] jitter: getrandom failed — no jitter on this attempt: {}",
              drawn.error());
    return d;
  }
  // The result is total - total/2 + drawn % total. For 8 s that is 4 s plus 0 to 8 s; the floor of
  // 1 ns keeps the modulus from being zero.
  std::uint64_t total = std::max<std::uint64_t>(to_ns(d), 1);
  std::uint64_t half = total / 2;
  return from_ns(total - half + *drawn % total);
}

std::optional<std::uint16_t> heartbeat_close_code(const std::optional<net::WsCloseFrame>& frame) {
  if (!frame) return std::nullopt;
  return frame->code;
}

std::string describe_backend_close(const std::optional<net::WsCloseFrame>& frame) {
  // Converts to the shared CloseFrame type, so the text comes from the common close formatter.
  std::optional<CloseFrame> close;
  if (frame) close = CloseFrame{frame->code, frame->reason};
  return describe_close(format_close_frame(close));
}

}  // namespace tuvra
