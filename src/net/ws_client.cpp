/*
 * Opens WebSocket connections over plain TCP or TLS and serves them through WsConnection.
 * connect() hands a ConnectJob to run_bounded under the connect limit. The job resolves the host,
 * connects TCP, and for a secure target sets the server name and runs the TLS handshake, then the
 * WebSocket upgrade; abort() tears down whichever step is pending. On success, WsImpl starts one
 * reader coroutine that pushes each message, and then a single final event, into a one-slot
 * channel. Each write and ping is guarded by a WriteWatchdog, which drops the connection when the
 * write limit passes.
 */
#include "net/ws_client.hpp"

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <functional>

#include "net/bounded_job.hpp"
#include "net/tls_roots.hpp"
#include "rt/spawn_on.hpp"
#include "rt/timeout.hpp"

namespace tuvra::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
// Errors arrive as tuple elements instead of exceptions, so every await below checks its error
// code itself.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

bool is_eof(const beast::error_code& ec) {
  // A TLS peer that closes without close_notify shows up as stream_truncated, which is treated
  // like a plain TCP end of stream.
  return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
}

template <class NextLayer>
class WsImpl final : public WsConnection, public std::enable_shared_from_this<WsImpl<NextLayer>> {
 public:
  template <class... Args>
  explicit WsImpl(std::shared_ptr<asio::ssl::context> tls, rt::Duration write_limit, Args&&... args)
      : tls_(std::move(tls)), write_limit_(write_limit), ws_(std::forward<Args>(args)...) {
    // The channel buffers one event, so the reader cannot run more than that ahead of the
    // consumer. The sender is parked in events_tx_ until start_reader moves it into the reader.
    auto [tx, rx] = rt::channel<WsEvent>(1);
    events_tx_.emplace(std::move(tx));
    events_rx_.emplace(std::move(rx));
  }

  websocket::stream<NextLayer>& ws() { return ws_; }

  // The connection lives at least as long as its reader reads.
  void start_reader() override {
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      // The time is stored as nanoseconds on the steady clock; -1 means no Pong has arrived yet.
      if (kind == websocket::frame_type::pong) last_pong_ns_.store(now_ns());
    });
    // The reader holds a shared_ptr to the connection for as long as it runs; events_tx_ is
    // emptied after the move.
    rt::spawn_on(ws_.get_executor(), read_loop(this->shared_from_this(), std::move(*events_tx_)),
                 "ws-reader");
    events_tx_.reset();
  }

  rt::Task<std::expected<void, std::string>> send_text(std::string text) override {
    ws_.text(true);
    WriteWatchdog watchdog(*this);
    auto [ec, n] = co_await ws_.async_write(asio::buffer(text), kTuple);
    // Expiry is checked before ec: the watchdog's drop makes the write fail with a socket error,
    // and the caller should see kWsTimedOut instead.
    if (watchdog.expired()) co_return std::unexpected(std::string(kWsTimedOut));
    if (ec) co_return std::unexpected(ec.message());
    co_return std::expected<void, std::string>{};
  }

  rt::Task<std::expected<void, std::string>> ping(std::string payload) override {
    // Beast's ping buffer has a fixed capacity, the 125-byte control-frame limit.
    if (payload.size() > websocket::ping_data::static_capacity)
      co_return std::unexpected("ping payload too long");
    websocket::ping_data data(payload.data(), payload.data() + payload.size());
    WriteWatchdog watchdog(*this);
    auto [ec] = co_await ws_.async_ping(data, kTuple);
    if (watchdog.expired()) co_return std::unexpected(std::string(kWsTimedOut));
    if (ec) co_return std::unexpected(ec.message());
    co_return std::expected<void, std::string>{};
  }

  rt::Task<void> close(std::optional<WsCloseFrame> frame, rt::Duration limit) override {
    // The reader may already have answered a Close of the server; a second one is not allowed.
    if (!ws_.is_open()) co_return;
    // The handshake timeout also bounds the closing handshake. The idle timer and keep-alive pings
    // are turned off, so only `limit` applies.
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = limit;
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    ws_.set_option(timeouts);
    websocket::close_reason reason;
    if (frame)
      reason = websocket::close_reason(static_cast<websocket::close_code>(frame->code), frame->reason);
    // Whether the close succeeded or timed out is discarded.
    co_await rt::timeout(limit, close_op(reason));
  }

  void drop() override {
    // A reader that waits to hand over its last event gives up at once.
    events_rx_->close();
    close_socket();
  }

  // Ends whatever the connect phase waits on.
  void close_socket() {
    beast::error_code ec;
    // Shutdown errors are ignored. Closing the lowest layer makes pending connect, read or write
    // operations complete with an error.
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws_).close();
  }

  rt::Receiver<WsEvent>& events() override { return *events_rx_; }

  std::optional<std::chrono::steady_clock::time_point> last_pong() const override {
    auto ns = last_pong_ns_.load();
    if (ns < 0) return std::nullopt;
    return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ns));
  }

 private:
  static std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }

  rt::Task<void> close_op(websocket::close_reason reason) {
    auto [ec] = co_await ws_.async_close(reason, kTuple);
    (void)ec;
  }

  static rt::Task<void> read_loop(std::shared_ptr<WsImpl> self, rt::Sender<WsEvent> out) {
    for (;;) {
      // A fresh buffer on each pass keeps each event's data to just that message.
      beast::flat_buffer buffer;
      auto [ec, n] = co_await self->ws_.async_read(buffer, kTuple);
      WsEvent event{};
      // Every outcome except a received message is final: the loop ends after handing it over.
      bool last = true;
      if (!ec) {
        event.kind = self->ws_.got_text() ? WsEvent::Kind::Text : WsEvent::Kind::Binary;
        event.data = beast::buffers_to_string(buffer.data());
        last = false;
      } else if (ec == websocket::error::closed) {
        event.kind = WsEvent::Kind::Close;
        const websocket::close_reason& reason = self->ws_.reason();
        if (reason.code != websocket::close_code::none) {
          event.close = WsCloseFrame{static_cast<std::uint16_t>(reason.code),
                                     std::string(reason.reason.data(), reason.reason.size())};
        }
      } else if (is_eof(ec)) {
        event.kind = WsEvent::Kind::Eof;
      } else {
        event.kind = WsEvent::Kind::Error;
        event.data = ec.message();
      }
      // The loop also stops when the send fails because the receiver was closed, for example by
      // drop().
      if (!co_await out.send(std::move(event)) || last) co_return;
    }
  }

  // A peer that stops reading would hold a write, and with it the task that
  // owns the connection, for ever. When the write limit passes, the
  // connection is closed under the write, which then fails.
  class WriteWatchdog {
   public:
    explicit WriteWatchdog(WsImpl& owner)
        : timer_(owner.ws_.get_executor(), owner.write_limit_), state_(std::make_shared<State>()) {
      // The handler keeps the State alive but holds the connection only weakly. A cancelled wait,
      // or a write that already finished, leaves the connection alone.
      timer_.async_wait([state = state_, weak = owner.weak_from_this()](const beast::error_code& ec) {
        if (ec || state->finished) return;
        state->expired = true;
        if (auto self = weak.lock()) self->drop();
      });
    }
    ~WriteWatchdog() {
      // finished is set before cancel so that a handler already queued with success still does
      // nothing.
      state_->finished = true;
      timer_.cancel();
    }
    bool expired() const { return state_->expired; }

   private:
    // Shared with the timer's handler, which may run after the write ended.
    struct State {
      bool finished = false;
      bool expired = false;
    };
    asio::steady_timer timer_;
    std::shared_ptr<State> state_;
  };

  // nullptr for a plain TCP connection.
  std::shared_ptr<asio::ssl::context> tls_;  // the configuration stays referenced while connected
  rt::Duration write_limit_;
  websocket::stream<NextLayer> ws_;
  std::optional<rt::Sender<WsEvent>> events_tx_;
  std::optional<rt::Receiver<WsEvent>> events_rx_;
  std::atomic<std::int64_t> last_pong_ns_{-1};
};

using Headers = std::vector<std::pair<std::string, std::string>>;

template <class Impl>
rt::Task<std::expected<void, std::string>> websocket_handshake(Impl& impl, const UrlTarget& target,
                                                               const std::optional<std::string>& origin,
                                                               const Headers& headers) {
  // The decorator removes Beast's User-Agent, then sets Origin and the extra headers. Because set
  // replaces a field, an extra header named Origin overrides `origin`, and with a repeated name
  // the last one wins.
  impl.ws().set_option(websocket::stream_base::decorator([origin, headers](websocket::request_type& req) {
    req.erase(beast::http::field::user_agent);
    if (origin) req.set(beast::http::field::origin, *origin);
    for (const auto& [name, value] : headers) req.set(name, value);
  }));
  // The Host field is host_header and the request target is path plus query.
  auto [ec] = co_await impl.ws().async_handshake(target.host_header, target.target, kTuple);
  if (ec) co_return std::unexpected(ec.message());
  co_return std::expected<void, std::string>{};
}

// Closes the socket of an attempt while it still exists; it is owned by the
// attempt alone, so a failed attempt's socket closes as soon as it ends.
// Built outside the co_await: docs/coroutines.md.
template <class Impl>
std::function<void()> closer_of(const std::shared_ptr<Impl>& impl) {
  // A weak reference, so the closer never keeps a finished or abandoned attempt's connection
  // alive.
  return [weak = std::weak_ptr<Impl>(impl)] {
    if (auto alive = weak.lock()) alive->close_socket();
  };
}

// One connect attempt, run by run_bounded: abort() closes what it waits on.
class ConnectJob {
 public:
  using Outcome = std::expected<std::shared_ptr<WsConnection>, std::string>;

  ConnectJob(rt::Executor ex, UrlTarget target, std::optional<std::string> origin,
             std::shared_ptr<asio::ssl::context> tls, Headers headers, rt::Duration write_limit)
      : ex_(std::move(ex)),
        resolver_(ex_),
        target_(std::move(target)),
        origin_(std::move(origin)),
        tls_(std::move(tls)),
        headers_(std::move(headers)),
        write_limit_(write_limit) {}

  rt::Task<Outcome> perform() {
    auto [resolve_ec, endpoints] = co_await resolver_.async_resolve(target_.host, target_.port, kTuple);
    // abort() cancels the resolver, so an aborted attempt ends here with kWsTimedOut and not the
    // cancellation's message.
    if (aborted_) co_return std::unexpected(std::string(kWsTimedOut));
    if (resolve_ec) co_return std::unexpected(resolve_ec.message());
    if (!target_.secure) {
      auto impl = std::make_shared<WsImpl<beast::tcp_stream>>(nullptr, write_limit_, ex_);
      // Registered before connecting, so abort() from here on closes this attempt's socket.
      close_ = closer_of(impl);
      auto [ec, ep] = co_await beast::get_lowest_layer(impl->ws()).async_connect(endpoints, kTuple);
      if (ec) co_return failure(ec.message());
      if (auto r = co_await websocket_handshake(*impl, target_, origin_, headers_); !r)
        co_return failure(r.error());
      co_return finish(impl);
    }

    if (!tls_) co_return std::unexpected("no TLS configuration");
    using Tls = beast::ssl_stream<beast::tcp_stream>;
    // The ssl_stream is built on the shared context, and WsImpl keeps tls_ referenced for as long
    // as it lives.
    auto impl = std::make_shared<WsImpl<Tls>>(tls_, write_limit_, ex_, *tls_);
    close_ = closer_of(impl);
    auto [ec, ep] = co_await beast::get_lowest_layer(impl->ws()).async_connect(endpoints, kTuple);
    if (ec) co_return failure(ec.message());
    SSL* ssl = impl->ws().next_layer().native_handle();
    // Fails before the TLS handshake when SNI or host-name verification cannot be set for this
    // host.
    if (auto named = set_tls_server_name(ssl, target_.host); !named) co_return std::unexpected(named.error());
    auto [tls_ec] = co_await impl->ws().next_layer().async_handshake(asio::ssl::stream_base::client, kTuple);
    // tls_failure_text adds the certificate check's own reason when verification is what failed.
    if (tls_ec) co_return failure(tls_failure_text(ssl, tls_ec.message()));
    if (auto r = co_await websocket_handshake(*impl, target_, origin_, headers_); !r)
      co_return failure(r.error());
    co_return finish(impl);
  }

  void abort() {
    // The flag is set first, so failure() and finish() report kWsTimedOut for any step that wakes
    // up because of the closing below.
    aborted_ = true;
    resolver_.cancel();
    if (close_) close_();
  }

 private:
  Outcome failure(std::string description) const {
    // A step that fails after an abort reports the timeout, not the error the abort itself caused.
    if (aborted_) return std::unexpected(std::string(kWsTimedOut));
    return std::unexpected(std::move(description));
  }
  Outcome finish(std::shared_ptr<WsConnection> connection) {
    // The closer is cleared so that a later abort cannot close a connection already handed out. If
    // the abort came first, the connection is dropped here and the timeout is reported.
    close_ = nullptr;
    if (aborted_) return std::unexpected(std::string(kWsTimedOut));
    return connection;
  }

  rt::Executor ex_;
  tcp::resolver resolver_;
  UrlTarget target_;
  std::optional<std::string> origin_;
  std::shared_ptr<asio::ssl::context> tls_;
  Headers headers_;
  rt::Duration write_limit_;
  bool aborted_ = false;
  std::function<void()> close_;
};

}  // namespace

rt::Task<std::expected<std::shared_ptr<WsConnection>, std::string>> WsConnection::connect(
    UrlTarget target, std::optional<std::string> origin, std::shared_ptr<asio::ssl::context> tls,
    WsLimits limits, Headers headers) {
  auto ex = co_await asio::this_coro::executor;
  auto job = std::make_shared<ConnectJob>(ex, std::move(target), std::move(origin), std::move(tls),
                                          std::move(headers), limits.write);
  auto outcome = co_await run_bounded<ConnectJob::Outcome>(job, ex, limits.connect, "ws-connect");
  // An empty outcome from run_bounded is taken as the connect deadline passing.
  if (!outcome) co_return std::unexpected(std::string(kWsTimedOut));
  if (!*outcome) co_return std::unexpected(std::move(outcome->error()));
  std::shared_ptr<WsConnection> connection = std::move(**outcome);
  // The reader starts only once the connection is handed to the caller, so a failed attempt never
  // has a running reader.
  connection->start_reader();
  co_return connection;
}

}  // namespace tuvra::net
