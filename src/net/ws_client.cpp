#include "net/ws_client.hpp"

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "tls_roots.hpp"

namespace tuvra::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

bool is_eof(const beast::error_code& ec) {
  return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
}

template <class NextLayer>
class WsImpl final : public WsConnection, public std::enable_shared_from_this<WsImpl<NextLayer>> {
 public:
  template <class... Args>
  explicit WsImpl(std::shared_ptr<asio::ssl::context> tls, Args&&... args)
      : tls_(std::move(tls)), ws_(std::forward<Args>(args)...) {
    auto [tx, rx] = rt::channel<WsEvent>(1);
    events_tx_.emplace(std::move(tx));
    events_rx_.emplace(std::move(rx));
  }

  websocket::stream<NextLayer>& ws() { return ws_; }

  // Starts the reader; the connection lives at least as long as it reads.
  void start_reader() {
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong) last_pong_ns_.store(now_ns());
    });
    asio::co_spawn(ws_.get_executor(), read_loop(this->shared_from_this(), std::move(*events_tx_)),
                   [](std::exception_ptr e) {
                     if (e) rt::log_task_failure("ws-reader", e);
                   });
    events_tx_.reset();
  }

  rt::Task<std::expected<void, std::string>> send_text(std::string text) override {
    ws_.text(true);
    auto [ec, n] = co_await ws_.async_write(asio::buffer(text), kTuple);
    if (ec) co_return std::unexpected(ec.message());
    co_return std::expected<void, std::string>{};
  }

  rt::Task<std::expected<void, std::string>> ping(std::string payload) override {
    if (payload.size() > websocket::ping_data::static_capacity)
      co_return std::unexpected("ping payload too long");
    auto [ec] = co_await ws_.async_ping(websocket::ping_data(payload.data(), payload.data() + payload.size()),
                                        kTuple);
    if (ec) co_return std::unexpected(ec.message());
    co_return std::expected<void, std::string>{};
  }

  rt::Task<void> close(std::optional<WsCloseFrame> frame, rt::Duration limit) override {
    // The reader may already have answered a Close of the server; a second one is not allowed.
    if (!ws_.is_open()) co_return;
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = limit;
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    ws_.set_option(timeouts);
    websocket::close_reason reason;
    if (frame)
      reason = websocket::close_reason(static_cast<websocket::close_code>(frame->code), frame->reason);
    co_await rt::timeout(limit, close_op(reason));
  }

  void drop() override {
    // A reader that waits to hand over its last event gives up at once.
    events_rx_->close();
    beast::error_code ec;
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
      beast::flat_buffer buffer;
      auto [ec, n] = co_await self->ws_.async_read(buffer, kTuple);
      WsEvent event{};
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
      if (!co_await out.send(std::move(event)) || last) co_return;
    }
  }

  std::shared_ptr<asio::ssl::context> tls_;  // the configuration stays referenced while connected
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
  impl.ws().set_option(websocket::stream_base::decorator([origin, headers](websocket::request_type& req) {
    req.erase(beast::http::field::user_agent);
    if (origin) req.set(beast::http::field::origin, *origin);
    for (const auto& [name, value] : headers) req.set(name, value);
  }));
  auto [ec] = co_await impl.ws().async_handshake(target.host_header, target.target, kTuple);
  if (ec) co_return std::unexpected(ec.message());
  co_return std::expected<void, std::string>{};
}

}  // namespace

rt::Task<std::expected<std::shared_ptr<WsConnection>, std::string>> WsConnection::connect(
    UrlTarget target, std::optional<std::string> origin, std::shared_ptr<asio::ssl::context> tls,
    Headers headers) {
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  auto [resolve_ec, endpoints] = co_await resolver.async_resolve(target.host, target.port, kTuple);
  if (resolve_ec) co_return std::unexpected(resolve_ec.message());

  if (!target.secure) {
    auto impl = std::make_shared<WsImpl<beast::tcp_stream>>(nullptr, ex);
    auto [ec, ep] = co_await beast::get_lowest_layer(impl->ws()).async_connect(endpoints, kTuple);
    if (ec) co_return std::unexpected(ec.message());
    if (auto r = co_await websocket_handshake(*impl, target, origin, headers); !r)
      co_return std::unexpected(r.error());
    impl->start_reader();
    co_return impl;
  }

  if (!tls) co_return std::unexpected("no TLS configuration");
  using Tls = beast::ssl_stream<beast::tcp_stream>;
  auto impl = std::make_shared<WsImpl<Tls>>(tls, ex, *tls);
  auto [ec, ep] = co_await beast::get_lowest_layer(impl->ws()).async_connect(endpoints, kTuple);
  if (ec) co_return std::unexpected(ec.message());
  SSL* ssl = impl->ws().next_layer().native_handle();
  if (auto named = set_tls_server_name(ssl, target.host); !named) co_return std::unexpected(named.error());
  auto [tls_ec] = co_await impl->ws().next_layer().async_handshake(asio::ssl::stream_base::client, kTuple);
  if (tls_ec) co_return std::unexpected(tls_failure_text(ssl, tls_ec.message()));
  if (auto r = co_await websocket_handshake(*impl, target, origin, headers); !r)
    co_return std::unexpected(r.error());
  impl->start_reader();
  co_return impl;
}

}  // namespace tuvra::net
