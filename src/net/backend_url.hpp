// Where the service's backend lives: the WebSocket URL (built in, or from the
// environment), the web origin derived from it, the Origin value the program
// sends, and the HTTP base. The environment is read afresh on every call, so
// a change between two calls is seen by the later one. Safe from any thread.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace tuvra {

// The built-in address: the service's own host with the path "/signal".
inline constexpr std::string_view kBuiltinBackendWsUrl = "wss://" TUVRA_WEB_HOST "/signal";
// What origin_from_ws_url gives for a URL that is neither wss:// nor ws://.
inline constexpr std::string_view kFallbackOrigin = "http://localhost:8080";

// TUVRA_BACKEND_WS, else the built-in URL; refused (German text) unless it
// starts with "wss://", or with "ws://" while TUVRA_ALLOW_INSECURE is "1".
std::expected<std::string, std::string> backend_ws_url();
// "wss://h:p/x" -> "https://h:p", "ws://h/x" -> "http://h"; anything else the fallback origin.
std::string origin_from_ws_url(std::string_view url);
// TUVRA_SHARER_ORIGIN when set (verbatim, even empty), else origin_from_ws_url(url).
std::string sharer_origin(std::string_view url);
// origin_from_ws_url(backend_ws_url()), or that function's error text.
std::expected<std::string, std::string> backend_http_url();

}  // namespace tuvra
