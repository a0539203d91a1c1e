#include "support/test_backend.hpp"

#include <stdlib.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <deque>
#include <nlohmann/json.hpp>
#include <thread>

namespace tuvra::test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
// Makes each awaited operation return its error code in a tuple instead of throwing, so every
// failure here is a value to test.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Header names are kept in lower case so that header lookups ignore case, as HTTP header names do.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// When a name appears more than once, the last value wins.
template <class Fields>
std::map<std::string, std::string> header_map(const Fields& fields) {
  std::map<std::string, std::string> out;
  for (const auto& f : fields) out[lower(f.name_string())] = std::string(f.value());
  return out;
}

// Drop and Stall act on the socket at once in queue and never enter the write queue; the other
// kinds are written in order by write_loop. The code field is used only by Close.
struct Action {
  enum class Kind { Text, Binary, Ping, Pong, Close, Drop, Stall } kind;
  std::string data;
  std::optional<std::uint16_t> code;
};

}  // namespace

// Shared between a session on the server thread and any number of WsPeer handles on test threads.
// Every field except enqueue's target is read under mutex, and changed wakes wait_for and
// wait_until_ended.
struct WsPeer::State {
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::string target;
  std::map<std::string, std::string> headers;
  std::vector<RecordedFrame> frames;
  bool ended = false;
  // Hands an action to the connection on the server thread; empty once the backend is gone.
  std::function<void(Action)> enqueue;

  void record(RecordedFrame frame) {
    {
      std::lock_guard lock(mutex);
      frames.push_back(std::move(frame));
    }
    changed.notify_all();
  }
  void mark_ended() {
    {
      std::lock_guard lock(mutex);
      ended = true;
    }
    changed.notify_all();
  }
  // The hook is copied out under the lock and called outside it, so a call that posts to the
  // io_context never runs while the peer mutex is held.
  void act(Action action) {
    std::function<void(Action)> to;
    {
      std::lock_guard lock(mutex);
      to = enqueue;
    }
    if (to) to(std::move(action));
  }
};

// Lock order is the backend mutex before any peer mutex; the destructor and forget_ended nest them
// that way, and run takes each one alone.
struct TestBackend::Impl {
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::optional<asio::ssl::context> tls;
  std::thread thread;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  TextResponder responder;
  std::map<std::pair<std::string, std::string>, HttpReply> routes;
  std::vector<RecordedRequest> requests;
  std::vector<std::shared_ptr<WsPeer::State>> peers;
  // Read once per connection when it is accepted, so set_silence affects only later connections.
  Silence silence = Silence::None;
  std::size_t silent = 0;
  std::size_t silent_gone = 0;

  Silence current_silence() {
    std::lock_guard lock(mutex);
    return silence;
  }

  // Reads and drops what the client sends, answers nothing, and notes when
  // the client gives the connection up.
  template <class Stream>
  asio::awaitable<void> hold_silent(Stream& stream) {
    {
      std::lock_guard lock(mutex);
      ++silent;
    }
    changed.notify_all();
    std::array<char, 4096> sink;
    // Reads on the raw socket beneath any TLS layer, so encrypted bytes are read and dropped just
    // as plain ones are; the loop ends only when the client closes or the socket fails.
    for (;;) {
      auto [ec, n] =
          co_await beast::get_lowest_layer(stream).socket().async_read_some(asio::buffer(sink), kTuple);
      if (ec) break;
    }
    {
      std::lock_guard lock(mutex);
      ++silent_gone;
    }
    changed.notify_all();
  }

  // Owned through shared_ptr by run and by each write_loop it spawns. pending, writing, stalled
  // and closed are touched only on the io_context thread, so they need no lock.
  template <class Stream>
  struct WsSession : std::enable_shared_from_this<WsSession<Stream>> {
    WsSession(Impl& owner, Stream stream, std::shared_ptr<WsPeer::State> state)
        : impl(owner), ws(std::move(stream)), peer(std::move(state)) {}

    Impl& impl;
    websocket::stream<Stream> ws;
    std::shared_ptr<WsPeer::State> peer;
    std::deque<Action> pending;
    bool writing = false;
    bool stalled = false;
    bool closed = false;

    // Closes the TCP socket without a close handshake, so the client sees the connection cut.
    void drop() {
      closed = true;
      beast::error_code ec;
      beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ec);
      beast::get_lowest_layer(ws).socket().close(ec);
      peer->mark_ended();
    }

    void queue(Action action) {
      if (closed) return;
      if (action.kind == Action::Kind::Drop) return drop();
      // Cancelling the socket makes run's pending read finish at once; run then sees stalled and
      // keeps the connection open without reading it.
      if (action.kind == Action::Kind::Stall) {
        stalled = true;
        beast::error_code ec;
        beast::get_lowest_layer(ws).socket().cancel(ec);
        return;
      }
      pending.push_back(std::move(action));
      if (!writing) {
        writing = true;
        // Only one write loop runs at a time, because the websocket stream allows one write in
        // flight; later actions just join pending for it to drain.
        asio::co_spawn(impl.ioc, write_loop(this->shared_from_this()), asio::detached);
      }
    }

    // Ends when the queue is empty, on the first write error, or after a Close. Any actions left
    // after an error stay queued until the next queue call starts a new loop.
    static asio::awaitable<void> write_loop(std::shared_ptr<WsSession> self) {
      while (!self->pending.empty() && !self->closed) {
        Action a = std::move(self->pending.front());
        self->pending.pop_front();
        beast::error_code ec;
        switch (a.kind) {
          case Action::Kind::Text:
          case Action::Kind::Binary: {
            self->ws.text(a.kind == Action::Kind::Text);
            auto [e, n] = co_await self->ws.async_write(asio::buffer(a.data), kTuple);
            ec = e;
            break;
          }
          case Action::Kind::Ping: {
            if (self->stalled) {
              // The websocket layer stopped with the cancelled read, so the
              // frame goes out by hand: unmasked, final, opcode 9.
              std::string frame{'\x89', static_cast<char>(std::min<std::size_t>(a.data.size(), 125))};
              // Server frames carry no mask, and a control frame holds at most 125 payload bytes;
              // a 10-byte payload goes out as 0x89, 0x0A, then the 10 bytes.
              frame.append(a.data, 0, 125);
              auto [e, n] = co_await asio::async_write(self->ws.next_layer(), asio::buffer(frame), kTuple);
              ec = e;
              break;
            }
            websocket::ping_data payload;
            payload.assign(a.data.data(), std::min(a.data.size(), payload.max_size()));
            auto [e] = co_await self->ws.async_ping(payload, kTuple);
            ec = e;
            break;
          }
          case Action::Kind::Pong: {
            websocket::ping_data payload;
            payload.assign(a.data.data(), std::min(a.data.size(), payload.max_size()));
            auto [e] = co_await self->ws.async_pong(payload, kTuple);
            ec = e;
            break;
          }
          case Action::Kind::Close: {
            websocket::close_reason reason;
            if (a.code) reason = websocket::close_reason(static_cast<websocket::close_code>(*a.code), a.data);
            auto [e] = co_await self->ws.async_close(reason, kTuple);
            ec = e;
            self->closed = true;
            self->peer->mark_ended();
            break;
          }
          default:
            break;
        }
        if (ec) break;
      }
      self->writing = false;
    }

    static asio::awaitable<void> run(std::shared_ptr<WsSession> self, http::request<http::string_body> req) {
      // Records the pings and pongs the client sends, which the websocket layer answers or absorbs
      // itself and never hands to async_read.
      self->ws.control_callback([peer = self->peer](websocket::frame_type kind, beast::string_view payload) {
        if (kind == websocket::frame_type::ping)
          peer->record({RecordedFrame::Kind::Ping, std::string(payload), {}});
        if (kind == websocket::frame_type::pong)
          peer->record({RecordedFrame::Kind::Pong, std::string(payload), {}});
      });
      // A failed handshake marks the peer ended without ever listing it, so wait_for_connection
      // does not count it.
      auto [aec] = co_await self->ws.async_accept(req, kTuple);
      if (aec) {
        self->peer->mark_ended();
        co_return;
      }
      // Drivable before a test can see it: wait_for_connection may return at once.
      {
        // The hook holds only a weak pointer: an action posted after the session is gone is
        // dropped. Setting it before the peer is listed means a test that gets the peer can drive
        // it at once.
        std::weak_ptr<WsSession> weak = self;
        asio::io_context& ioc = self->impl.ioc;
        std::lock_guard lock(self->peer->mutex);
        self->peer->enqueue = [weak, &ioc](Action a) {
          asio::post(ioc, [weak, a = std::move(a)]() mutable {
            if (auto s = weak.lock()) s->queue(std::move(a));
          });
        };
      }
      {
        std::lock_guard lock(self->impl.mutex);
        self->impl.peers.push_back(self->peer);
      }
      self->impl.changed.notify_all();
      for (;;) {
        beast::flat_buffer buffer;
        auto [ec, n] = co_await self->ws.async_read(buffer, kTuple);
        // Checked before the error code, because the read cancelled by stall also returns an
        // error. The 20 ms loop keeps the socket alive until drop or Close sets closed.
        if (self->stalled) {
          // The connection stays open and unread until it is dropped or the backend ends.
          asio::steady_timer idle(self->impl.ioc);
          while (!self->closed) {
            idle.expires_after(std::chrono::milliseconds(20));
            co_await idle.async_wait(kTuple);
          }
          co_return;
        }
        if (ec) {
          // closed means the client sent a close frame; its reason is recorded, with the code left
          // empty when the client gave none. Any other error is recorded only as the end.
          if (ec == websocket::error::closed) {
            const auto& reason = self->ws.reason();
            std::optional<std::uint16_t> code;
            if (reason.code != websocket::close_code::none) code = static_cast<std::uint16_t>(reason.code);
            self->peer->record(
                {RecordedFrame::Kind::Close, std::string(reason.reason.data(), reason.reason.size()), code});
          }
          self->closed = true;
          self->peer->mark_ended();
          co_return;
        }
        std::string data = beast::buffers_to_string(buffer.data());
        bool text = self->ws.got_text();
        self->peer->record({text ? RecordedFrame::Kind::Text : RecordedFrame::Kind::Binary, data, {}});
        if (!text) continue;
        // The responder is copied under the lock and run outside it, so on_text can replace it
        // while a frame is being answered.
        TextResponder responder;
        {
          std::lock_guard lock(self->impl.mutex);
          responder = self->impl.responder;
        }
        if (responder) {
          for (auto& reply : responder(data)) self->queue({Action::Kind::Text, std::move(reply), {}});
        }
      }
    }
  };

  template <class Stream>
  asio::awaitable<void> serve_http(Stream& stream, const http::request<http::string_body>& req) {
    std::string path(req.target());
    // Routes match on the path without its query, while the recorded target keeps it: "/v1/x?a=1"
    // is looked up as "/v1/x" but recorded whole.
    path = path.substr(0, path.find('?'));
    RecordedRequest recorded{std::string(req.method_string()), std::string(req.target()), header_map(req),
                             req.body()};
    // Every request is recorded and wakes wait_for_requests before any delay, so a test sees a
    // delayed request while its reply is still pending.
    HttpReply reply{404, "not found"};
    {
      std::lock_guard lock(mutex);
      requests.push_back(std::move(recorded));
      auto it = routes.find({std::string(req.method_string()), path});
      if (it != routes.end()) reply = it->second;
    }
    changed.notify_all();
    if (reply.delay.count() > 0) {
      asio::steady_timer timer(co_await asio::this_coro::executor, reply.delay);
      co_await timer.async_wait(kTuple);
    }
    // 11 is HTTP/1.1. keep_alive is false, and serve shuts the socket afterwards, so each
    // connection carries exactly one request.
    http::response<http::string_body> res{static_cast<http::status>(reply.status), 11};
    for (const auto& [name, value] : reply.headers) res.set(name, value);
    res.body() = reply.body;
    res.keep_alive(false);
    res.prepare_payload();
    if (!reply.body_sent_before_hold) {
      co_await http::async_write(stream, res, kTuple);
      co_return;
    }
    http::response_serializer<http::string_body> head(res);
    auto [hec, hn] = co_await http::async_write_header(stream, head, kTuple);
    if (hec) co_return;
    // prepare_payload has already set Content-Length from the whole body. With a 100-byte body and
    // a hold of 40, the client is promised 100 bytes, gets 40, then waits while the loop below
    // reads until it gives up.
    std::size_t part = std::min(*reply.body_sent_before_hold, reply.body.size());
    auto [bec, bn] = co_await asio::async_write(stream, asio::buffer(reply.body.data(), part), kTuple);
    if (bec) co_return;
    std::array<char, 4096> sink;
    for (;;) {
      auto [ec, n] =
          co_await beast::get_lowest_layer(stream).socket().async_read_some(asio::buffer(sink), kTuple);
      if (ec) co_return;
    }
  }

  template <class Stream>
  asio::awaitable<void> serve(Stream stream) {
    beast::flat_buffer buffer;
    http::request_parser<http::string_body> parser;
    // A request body over 1 MiB makes the read fail, and the connection is then dropped without a
    // reply.
    parser.body_limit(1 << 20);
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, kTuple);
    if (ec) co_return;
    http::request<http::string_body> req = parser.release();
    // Only an upgrade request becomes a WebSocket session; anything else gets one HTTP answer and
    // a shutdown.
    if (!websocket::is_upgrade(req)) {
      co_await serve_http(stream, req);
      beast::error_code ignored;
      beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_both, ignored);
      co_return;
    }
    auto state = std::make_shared<WsPeer::State>();
    state->target = std::string(req.target());
    state->headers = header_map(req);
    auto session = std::make_shared<WsSession<Stream>>(*this, std::move(stream), state);
    co_await WsSession<Stream>::run(session, std::move(req));
  }

  asio::awaitable<void> handle(tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    // Without TLS there is no handshake to stop before, so BeforeUpgrade goes silent right after
    // the TCP accept, as BeforeTls does.
    Silence mode = current_silence();
    if (mode == Silence::BeforeTls || (mode == Silence::BeforeUpgrade && !tls))
      co_return co_await hold_silent(stream);
    if (!tls) co_return co_await serve(std::move(stream));
    beast::ssl_stream<beast::tcp_stream> secure(std::move(stream), *tls);
    auto [ec] = co_await secure.async_handshake(asio::ssl::stream_base::server, kTuple);
    if (ec) co_return;
    // The TLS handshake completes first, so the client is left waiting after it has a secure
    // channel but before any HTTP upgrade.
    if (mode == Silence::BeforeUpgrade) co_return co_await hold_silent(secure);
    co_await serve(std::move(secure));
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kTuple);
      if (ec) co_return;
      // Each connection runs detached, so a slow or held connection never blocks later accepts.
      asio::co_spawn(ioc, handle(std::move(socket)), asio::detached);
    }
  }
};

std::string WsPeer::target() const {
  std::lock_guard lock(state_->mutex);
  return state_->target;
}

// Stored names are lower case, so the asked name is lowered too and lookups ignore case.
std::optional<std::string> WsPeer::header(std::string_view name) const {
  std::lock_guard lock(state_->mutex);
  auto it = state_->headers.find(lower(name));
  if (it == state_->headers.end()) return std::nullopt;
  return it->second;
}

std::vector<RecordedFrame> WsPeer::frames() const {
  std::lock_guard lock(state_->mutex);
  return state_->frames;
}

std::vector<std::string> WsPeer::texts() const {
  std::vector<std::string> out;
  for (const auto& f : frames()) {
    if (f.kind == RecordedFrame::Kind::Text) out.push_back(f.data);
  }
  return out;
}

std::size_t WsPeer::count(RecordedFrame::Kind kind) const {
  std::size_t n = 0;
  for (const auto& f : frames()) n += f.kind == kind;
  return n;
}

// done runs under the peer mutex each time a frame is recorded or the peer ends; it must not call
// back into this WsPeer, whose methods take the same lock.
bool WsPeer::wait_for(const std::function<bool(const std::vector<RecordedFrame>&)>& done,
                      std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, limit, [&] { return done(state_->frames); });
}

bool WsPeer::wait_for_text(std::string_view text, std::chrono::milliseconds limit) const {
  return wait_for(
      [&](const std::vector<RecordedFrame>& frames) {
        for (const auto& f : frames) {
          if (f.kind == RecordedFrame::Kind::Text && f.data == text) return true;
        }
        return false;
      },
      limit);
}

bool WsPeer::wait_for_kind(RecordedFrame::Kind kind, std::size_t count,
                           std::chrono::milliseconds limit) const {
  return wait_for(
      [&](const std::vector<RecordedFrame>& frames) {
        std::size_t n = 0;
        for (const auto& f : frames) n += f.kind == kind;
        return n >= count;
      },
      limit);
}

bool WsPeer::wait_until_ended(std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, limit, [&] { return state_->ended; });
}

bool WsPeer::ended() const {
  std::lock_guard lock(state_->mutex);
  return state_->ended;
}

void WsPeer::send_text(std::string text) { state_->act({Action::Kind::Text, std::move(text), {}}); }
void WsPeer::send_binary(std::string bytes) { state_->act({Action::Kind::Binary, std::move(bytes), {}}); }
void WsPeer::send_ping(std::string payload) { state_->act({Action::Kind::Ping, std::move(payload), {}}); }
void WsPeer::send_pong(std::string payload) { state_->act({Action::Kind::Pong, std::move(payload), {}}); }
void WsPeer::close(std::optional<std::uint16_t> code, std::string reason) {
  state_->act({Action::Kind::Close, std::move(reason), code});
}
void WsPeer::drop() { state_->act({Action::Kind::Drop, {}, {}}); }
void WsPeer::stall() { state_->act({Action::Kind::Stall, {}, {}}); }

// Answers only a text frame that parses as a JSON object with type "register"; anything else gets
// no reply.
TextResponder assign_code_on_register(std::string code, std::uint64_t expires_in_sec) {
  return [code = std::move(code), expires_in_sec](const std::string& text) -> std::vector<std::string> {
    // Parsing without exceptions turns bad JSON into a discarded value, which is not an object and
    // so is ignored.
    auto frame = nlohmann::json::parse(text, nullptr, false);
    if (!frame.is_object() || frame.value("type", "") != "register") return {};
    nlohmann::ordered_json reply = {
        {"type", "code-assigned"}, {"code", code}, {"expiresInSec", expires_in_sec}};
    return {reply.dump()};
  };
}

TestBackend::TestBackend(TestBackendOptions options) : impl_(std::make_unique<Impl>()) {
  if (options.tls) {
    impl_->tls.emplace(asio::ssl::context::tls_server);
    impl_->tls->use_certificate_chain(asio::buffer(options.tls->cert_pem));
    impl_->tls->use_private_key(asio::buffer(options.tls->key_pem), asio::ssl::context::pem);
  }
  // Port 0 lets the kernel choose a free port; port() reads back the one chosen.
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  asio::co_spawn(impl_->ioc, impl_->accept_loop(), asio::detached);
  // accept_loop is spawned before run begins, so the io_context has work and run does not return
  // at once; it keeps running until the destructor stops it.
  impl_->thread = std::thread([impl = impl_.get()] { impl->ioc.run(); });
}

// The hooks are cleared first because they hold a reference to ioc. A WsPeer that outlives the
// backend then makes its send and close calls do nothing.
TestBackend::~TestBackend() {
  {
    std::lock_guard lock(impl_->mutex);
    for (auto& peer : impl_->peers) {
      std::lock_guard peer_lock(peer->mutex);
      peer->enqueue = nullptr;
    }
  }
  impl_->ioc.stop();
  impl_->thread.join();
}

std::uint16_t TestBackend::port() const { return impl_->acceptor.local_endpoint().port(); }
bool TestBackend::secure() const { return impl_->tls.has_value(); }

std::string TestBackend::ws_url(std::string_view path, std::string_view host) const {
  std::string h(host.empty() ? (secure() ? "localhost" : "127.0.0.1") : host);
  return std::string(secure() ? "wss://" : "ws://") + h + ":" + std::to_string(port()) + std::string(path);
}

std::string TestBackend::http_base(std::string_view host) const {
  std::string h(host.empty() ? (secure() ? "localhost" : "127.0.0.1") : host);
  return std::string(secure() ? "https://" : "http://") + h + ":" + std::to_string(port());
}

void TestBackend::on_text(TextResponder responder) {
  std::lock_guard lock(impl_->mutex);
  impl_->responder = std::move(responder);
}

void TestBackend::route(std::string method, std::string path, HttpReply reply) {
  std::lock_guard lock(impl_->mutex);
  impl_->routes[{std::move(method), std::move(path)}] = std::move(reply);
}

std::vector<RecordedRequest> TestBackend::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

bool TestBackend::wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, limit, [&] { return impl_->requests.size() >= count; });
}

void TestBackend::set_silence(Silence silence) {
  std::lock_guard lock(impl_->mutex);
  impl_->silence = silence;
}

std::size_t TestBackend::silent_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->silent;
}

std::size_t TestBackend::silent_given_up() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->silent_gone;
}

bool TestBackend::wait_for_silent(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, limit, [&] { return impl_->silent >= count; });
}

std::size_t TestBackend::connection_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->peers.size();
}

std::shared_ptr<WsPeer> TestBackend::wait_for_connection(std::size_t index,
                                                         std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mutex);
  if (!impl_->changed.wait_for(lock, limit, [&] { return impl_->peers.size() > index; })) return nullptr;
  // Each call makes a new handle, but all handles for one index share the same State and see the
  // same frames.
  return std::make_shared<WsPeer>(impl_->peers[index]);
}

void TestBackend::forget_ended() {
  std::lock_guard lock(impl_->mutex);
  // Swapping with an empty vector frees the memory as well as the entries.
  std::vector<RecordedRequest>().swap(impl_->requests);
  for (auto& peer : impl_->peers) {
    std::lock_guard peer_lock(peer->mutex);
    // Peers stay in the list, so connection indices keep their meaning; only finished connections
    // lose their frames, while live ones keep theirs.
    if (peer->ended) std::vector<RecordedFrame>().swap(peer->frames);
  }
}

BackendEnvironment::BackendEnvironment(const TestBackend& backend, std::string_view path) {
  ::setenv("TUVRA_BACKEND_WS", backend.ws_url(path).c_str(), 1);
  // TUVRA_ALLOW_INSECURE is set only when the backend is plain; a TLS backend clears it.
  // TUVRA_SHARER_ORIGIN is always cleared.
  if (backend.secure()) {
    ::unsetenv("TUVRA_ALLOW_INSECURE");
  } else {
    ::setenv("TUVRA_ALLOW_INSECURE", "1", 1);
  }
  ::unsetenv("TUVRA_SHARER_ORIGIN");
}

// Unsets all three variables rather than restoring any values they had before the constructor ran.
BackendEnvironment::~BackendEnvironment() {
  ::unsetenv("TUVRA_BACKEND_WS");
  ::unsetenv("TUVRA_ALLOW_INSECURE");
  ::unsetenv("TUVRA_SHARER_ORIGIN");
}

}  // namespace tuvra::test
