/*
 * Carries out one HTTP request as an HttpJob on a fresh strand, bounded by run_bounded. perform
 * resolves the host, connects over plain TCP or TLS, and hands the stream to exchange. exchange
 * writes the request, then reads the header and the body in 16 KiB chunks into a partial response
 * shared under a mutex. When the limit passes, abort closes the sockets, and http_request returns
 * what has been gathered so far, provided the status has arrived.
 */
#include "net/http_client.hpp"

#include <fmt/format.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <mutex>
#include <optional>

#include "net/bounded_job.hpp"
#include "net/tls_roots.hpp"
#include "net/url.hpp"

namespace tuvra::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
// Awaited operations yield an (error, result) tuple instead of throwing, so every failure is
// turned into error text.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

using Outcome = std::expected<HttpResponse, std::string>;

// Runs on its own strand under run_bounded; abort() ends it early. What has
// arrived of the answer is kept where the caller can still take it when the
// time runs out during the body.
class HttpJob {
 public:
  HttpJob(asio::any_io_executor ex, UrlTarget target, HttpRequest request, HttpOptions options)
      : resolver_(ex), target_(std::move(target)), request_(std::move(request)), options_(options) {}

  rt::Task<Outcome> perform() {
    auto ex = co_await asio::this_coro::executor;
    // One deadline covers the whole exchange. The socket expiry set from it applies to connect,
    // handshake, write and read alike. The name look-up has no expiry of its own and ends early
    // only through abort.
    auto deadline = std::chrono::steady_clock::now() + options_.total_limit;
    auto [ec, endpoints] = co_await resolver_.async_resolve(target_.host, target_.port, kTuple);
    // Once abort has cancelled the look-up, the result is reported as a time-out rather than as a
    // cancellation.
    if (aborted_) co_return std::unexpected(std::string(kHttpTimedOut));
    if (ec) co_return std::unexpected("name look-up failed: " + ec.message());
    if (!target_.secure) {
      plain_.emplace(ex);
      plain_->expires_at(deadline);
      auto [cec, ep] = co_await plain_->async_connect(endpoints, kTuple);
      if (cec) co_return std::unexpected(failure("connect failed", cec));
      co_return co_await exchange(*plain_);
    }
    tls_.emplace(asio::ssl::context::tls_client);
    tls_->set_default_verify_paths();
    tls_->set_verify_mode(asio::ssl::verify_peer);
    SSL_CTX_set_min_proto_version(tls_->native_handle(), TLS1_2_VERSION);
    secure_.emplace(ex, *tls_);
    auto& tcp_layer = beast::get_lowest_layer(*secure_);
    tcp_layer.expires_at(deadline);
    auto [cec, ep] = co_await tcp_layer.async_connect(endpoints, kTuple);
    if (cec) co_return std::unexpected(failure("connect failed", cec));
    SSL* ssl = secure_->native_handle();
    // The host is set before the handshake, so it is offered to the server and the certificate is
    // checked against it.
    if (auto named = set_tls_server_name(ssl, target_.host); !named) co_return std::unexpected(named.error());
    auto [hec] = co_await secure_->async_handshake(asio::ssl::stream_base::client, kTuple);
    if (hec) co_return std::unexpected(tls_failure_text(ssl, failure("TLS handshake failed", hec)));
    co_return co_await exchange(*secure_);
  }

  void abort() {
    // abort runs on the job's strand, as perform does, so aborted_ needs no lock. Closing the
    // sockets makes the pending operation finish with an error, which failure() reports as a
    // time-out.
    aborted_ = true;
    resolver_.cancel();
    if (plain_) plain_->close();
    if (secure_) beast::get_lowest_layer(*secure_).close();
  }

  // The answer as far as it came, once its status is known.
  std::optional<HttpResponse> partial() const {
    std::lock_guard lock(partial_mutex_);
    if (partial_.status == 0) return std::nullopt;
    return partial_;
  }

 private:
  std::string failure(std::string_view what, const beast::error_code& ec) const {
    if (aborted_ || ec == beast::error::timeout) return std::string(kHttpTimedOut);
    return fmt::format("{}: {}", what, ec.message());
  }

  template <class Stream>
  rt::Task<Outcome> exchange(Stream& stream) {
    // Version 11 is HTTP/1.1. The request's headers are set after Host, so a header of the same
    // name replaces it. prepare_payload runs last and sets Content-Length from the body.
    http::request<http::string_body> req{http::string_to_verb(request_.method), target_.target, 11};
    req.set(http::field::host, target_.host_header);
    for (const auto& [name, value] : request_.headers) req.set(name, value);
    req.body() = request_.body;
    req.prepare_payload();
    auto [wec, written] = co_await http::async_write(stream, req, kTuple);
    if (wec) co_return std::unexpected(failure("sending the request failed", wec));

    beast::flat_buffer buffer;
    http::response_parser<http::buffer_body> parser;
    // The body is cut at body_limit below, whatever length it announces.
    parser.body_limit(boost::none);
    auto [hec, header_bytes] = co_await http::async_read_header(stream, buffer, parser, kTuple);
    if (hec) co_return std::unexpected(failure("reading the response failed", hec));
    {
      std::lock_guard lock(partial_mutex_);
      // The status is written under the lock because, once the time runs out, partial() may read
      // it from the caller's side while the job is still running.
      partial_.status = parser.get().result_int();
    }
    // With body_only_on_success, a status outside 200..299 returns with an empty body and no
    // body_error.
    if (options_.body_only_on_success && (partial_.status < 200 || partial_.status > 299)) co_return partial_;

    std::array<char, 16 * 1024> chunk;
    for (;;) {
      if (parser.is_done()) break;
      parser.get().body().data = chunk.data();
      parser.get().body().size = chunk.size();
      auto [bec, body_bytes] = co_await http::async_read(stream, buffer, parser, kTuple);
      // With buffer_body the parser writes into chunk and leaves the unused room in size, so got
      // is what this read delivered. need_buffer only means the chunk is full.
      std::size_t got = chunk.size() - parser.get().body().size;
      std::lock_guard lock(partial_mutex_);
      std::size_t room = options_.body_limit - partial_.body.size();
      partial_.body.append(chunk.data(), std::min(got, room));
      if (bec && bec != http::error::need_buffer) {
        partial_.body_error = failure("reading the response body failed", bec);
        break;
      }
      // body never exceeds body_limit, because at most room bytes are appended. With the default
      // 64 KiB limit and 16 KiB chunks, the fourth full chunk fills it, and the loop stops without
      // reading on.
      if (got > room || partial_.body.size() >= options_.body_limit) break;
    }
    std::lock_guard lock(partial_mutex_);
    co_return partial_;
  }

  tcp::resolver resolver_;
  UrlTarget target_;
  HttpRequest request_;
  HttpOptions options_;
  bool aborted_ = false;
  mutable std::mutex partial_mutex_;
  HttpResponse partial_;
  std::optional<beast::tcp_stream> plain_;
  std::optional<asio::ssl::context> tls_;
  std::optional<beast::ssl_stream<beast::tcp_stream>> secure_;
};

}  // namespace

rt::Task<std::expected<HttpResponse, std::string>> http_request(HttpRequest request, HttpOptions options) {
  auto target = parse_url(request.url);
  if (!target) co_return std::unexpected("invalid URL: " + target.error());
  if (target->scheme != "http" && target->scheme != "https")
    co_return std::unexpected("invalid URL: not an HTTP URL");
  for (const auto& [name, value] : request.headers) {
    // These checks run before anything is sent over the network.
    if (!valid_header_value(value)) co_return std::unexpected("failed to parse header value");
  }
  if (http::string_to_verb(request.method) == http::verb::unknown)
    co_return std::unexpected("invalid HTTP method");

  auto strand = asio::make_strand(rt::io_context());
  auto job = std::make_shared<HttpJob>(strand, std::move(*target), std::move(request), options);
  auto outcome = co_await run_bounded<Outcome>(job, strand, options.total_limit, "http-request");
  if (outcome) co_return std::move(*outcome);
  // The time ran out; once the status had come, the answer stands without the rest of its body.
  auto partial = job->partial();
  if (!partial) co_return std::unexpected(std::string(kHttpTimedOut));
  // partial() returns a copy taken under the lock, because the job may keep writing until the
  // posted abort has run.
  partial->body_error = std::string(kHttpTimedOut);
  co_return std::move(*partial);
}

std::string status_line_text(unsigned status) {
  auto reason = http::obsolete_reason(static_cast<http::status>(status));
  // obsolete_reason yields "<unknown-status>" for codes it does not know, so 799 gives just "799".
  if (reason.empty() || reason == "<unknown-status>") return std::to_string(status);
  return fmt::format("{} {}", status, std::string_view(reason.data(), reason.size()));
}

}  // namespace tuvra::net
