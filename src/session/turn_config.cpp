/*
 * Obtains the ICE server list a streaming session needs before its peer is built.
 * acquire_ice_servers checks, under the outbound sink's lock, whether an unattended sink is
 * installed; if so it asks over that sink's heartbeat sender and waits through the unattended
 * state's TURN waiter, otherwise it POSTs the session code to the backend's /turn-credentials over
 * HTTPS. Both paths end in ice_servers_from_turn. On the HTTPS path every failure after the
 * backend address is known is logged and gives an empty list; only a missing backend address comes
 * back as an error.
 */
#include "session/turn_config.hpp"

#include <fmt/format.h>

#include "log/debug_log.hpp"
#include "net/backend_url.hpp"
#include "net/http_client.hpp"
#include "net/url.hpp"
#include "peer/ip_redact.hpp"
#include "session/outbound.hpp"
#include "text/quoted.hpp"
#include "unattended/heartbeat.hpp"
#include "unattended/state.hpp"

namespace tuvra {
namespace {

constexpr std::string_view kTurnLogTarget = "tuvra_sharer::turn_config";

// The URLs with their addresses redacted, as a bracketed list of quoted items,
// for the diagnostic log.
std::string urls_for_log(const std::vector<std::string>& urls) {
  // The separator goes before every item but the first, so one URL gives [item] and an empty list
  // gives []; redaction runs before quoting, so no raw address reaches the log.
  std::string out = "[";
  auto redacted = redact_all(urls);
  for (std::size_t i = 0; i < redacted.size(); ++i) {
    if (i > 0) out += ", ";
    out += text::quoted_literal(redacted[i]);
  }
  return out + "]";
}

}  // namespace

std::vector<IceServer> ice_servers_from_turn(const std::optional<TurnCredentials>& credentials) {
  std::vector<IceServer> servers;
  // Absent credentials give an empty list, not an error.
  if (!credentials) return servers;
  servers.reserve(credentials->urls.size());
  for (const auto& url : credentials->urls) {
    // Each URL becomes its own entry sharing the one username and credential; three URLs give
    // three entries.
    servers.push_back(IceServer{{url}, credentials->username, credentials->credential});
  }
  return servers;
}

rt::Task<std::expected<std::vector<IceServer>, std::string>> fetch_turn_credentials(std::string session_code,
                                                                                    TurnTimings timings) {
  // This is the only error this function returns: without a backend WebSocket URL there is no base
  // for the HTTPS address or the Origin header.
  auto ws_url = backend_ws_url();
  if (!ws_url) co_return std::unexpected(ws_url.error());
  std::string base = origin_from_ws_url(*ws_url);
  std::string origin = sharer_origin(*ws_url);
  debug_log(fmt::format("[start_streaming] backend_http_url={}", net::url_for_log(base)));
  std::string request_url = base + "/turn-credentials";

  net::HttpRequest request;
  request.url = request_url;
  request.headers = {{"Origin", origin}, {"Content-Type", "application/json"}};
  json::OrderedJson body;
  body["code"] = session_code;
  // Serialising can throw, for example on a session code that is not valid UTF-8; that case
  // degrades to an empty list like a failed request.
  try {
    request.body = body.dump();
  } catch (const json::OrderedJson::exception& e) {
    TLOG_WARN(kTurnLogTarget, "TURN fetch: request to {} failed: {}", net::url_for_log(request_url),
              e.what());
    co_return std::vector<IceServer>{};
  }
  // The whole exchange is bounded by timings.limit and the body read by kTurnBodyLimit (64 KiB).
  net::HttpOptions options;
  options.total_limit = timings.limit;
  options.body_limit = kTurnBodyLimit;
  options.body_only_on_success = true;

  auto response = co_await net::http_request(std::move(request), options);
  if (!response) {
    TLOG_WARN(kTurnLogTarget, "TURN fetch: request to {} failed: {}", net::url_for_log(request_url),
              response.error());
    co_return std::vector<IceServer>{};
  }
  // Any status outside 200 to 299, such as 404 or 503, is logged and gives an empty list, the same
  // as a transport failure.
  if (response->status < 200 || response->status > 299) {
    TLOG_WARN(kTurnLogTarget, "TURN fetch: server returned {}", net::status_line_text(response->status));
    co_return std::vector<IceServer>{};
  }
  if (response->body_error) {
    TLOG_WARN(kTurnLogTarget, "TURN fetch: failed to parse response: {}", *response->body_error);
    co_return std::vector<IceServer>{};
  }
  auto credentials = turn_credentials_from_json(response->body);
  if (!credentials) {
    TLOG_WARN(kTurnLogTarget, "TURN fetch: failed to parse response: {}", credentials.error());
    co_return std::vector<IceServer>{};
  }
  TLOG_DEBUG(kTurnLogTarget, "TURN fetch: credentials valid for {} seconds", credentials->ttl);
  // Only the lengths of username and credential are logged, never their values, and the URLs go
  // through redaction.
  debug_log(fmt::format("[turn-fetch] urls={} username_len={} credential_len={} ttl={}",
                        urls_for_log(credentials->urls), credentials->username.size(),
                        credentials->credential.size(), credentials->ttl));
  co_return ice_servers_from_turn(*credentials);
}

rt::Task<std::vector<IceServer>> request_turn_over_heartbeat(rt::Sender<HeartbeatOutbound> heartbeat,
                                                             std::shared_ptr<TurnWaiter> waiter,
                                                             TurnTimings timings) {
  debug_log("[start_streaming] fetching TURN via heartbeat WSS");
  // The heartbeat helper is bounded by timings.limit and yields optional credentials; their
  // absence, for whatever reason, becomes an empty list, so this path never fails.
  auto credentials =
      co_await request_turn_via_heartbeat(std::move(heartbeat), std::move(waiter), timings.limit);
  co_return ice_servers_from_turn(credentials);
}

rt::Task<std::expected<std::vector<IceServer>, std::string>> acquire_ice_servers(
    std::string session_code, std::shared_ptr<OutboundSinkState> outbound,
    std::shared_ptr<UnattendedState> unattended, TurnTimings timings) {
  std::optional<rt::Sender<HeartbeatOutbound>> heartbeat;
  {
    // The lock is held only to copy the heartbeat sender; the scope closes before the request's
    // wait, so other users of the sink are not held up for up to the limit.
    auto sink = co_await outbound->lock();
    if (*sink && (*sink)->unattended()) heartbeat.emplace((*sink)->unattended()->sender);
  }
  std::vector<IceServer> servers;
  if (heartbeat) {
    servers = co_await request_turn_over_heartbeat(std::move(*heartbeat), unattended->turn_waiter, timings);
  } else {
    // Without an unattended sink the HTTPS path is taken, and its backend-address error is passed
    // straight through.
    auto fetched = co_await fetch_turn_credentials(std::move(session_code), timings);
    if (!fetched) co_return std::unexpected(fetched.error());
    servers = std::move(*fetched);
  }
  debug_log(fmt::format("[start_streaming] ice_servers count={}", servers.size()));
  co_return servers;
}

}  // namespace tuvra
