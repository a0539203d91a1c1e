#include "net/backend_url.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <optional>

#include "json/utf8.hpp"
#include "text/quoted.hpp"

namespace tuvra {
namespace {

constexpr std::string_view kSecurePrefix = "wss://";
constexpr std::string_view kInsecurePrefix = "ws://";

// A variable counts only when it is set and holds valid UTF-8.
std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  // A value that is not valid UTF-8 counts as unset, so a malformed TUVRA_BACKEND_WS falls back to
  // the built-in URL.
  if (value == nullptr || !json::valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

bool insecure_allowed() {
  auto value = env_text("TUVRA_ALLOW_INSECURE");
  return value && *value == "1";
}

}  // namespace

std::expected<std::string, std::string> backend_ws_url() {
  std::string candidate = env_text("TUVRA_BACKEND_WS").value_or(std::string(kBuiltinBackendWsUrl));
  bool insecure = insecure_allowed();
  if (candidate.starts_with(kSecurePrefix)) return candidate;
  if (candidate.starts_with(kInsecurePrefix)) {
    if (insecure) return candidate;
    return std::unexpected(
        fmt::format("Unsicheres Backend-URL abgelehnt: {}. Setze TUVRA_ALLOW_INSECURE=1 für lokale "
                    "Entwicklungsumgebungen.",
                    text::quoted_literal(candidate)));
  }
  return std::unexpected(fmt::format("Ungültige Backend-URL {}: erwartet wird eine WebSocket-URL (wss://…).",
                                     text::quoted_literal(candidate)));
}

std::string origin_from_ws_url(std::string_view url) {
  auto keep = [&](std::string_view prefix, std::string_view scheme) {
    std::string_view rest = url.substr(prefix.size());
    return std::string(scheme) + std::string(rest.substr(0, rest.find('/')));
  };
  if (url.starts_with(kSecurePrefix)) return keep(kSecurePrefix, "https://");
  if (url.starts_with(kInsecurePrefix)) return keep(kInsecurePrefix, "http://");
  return std::string(kFallbackOrigin);
}

std::string sharer_origin(std::string_view url) {
  if (auto value = env_text("TUVRA_SHARER_ORIGIN")) return *value;
  return origin_from_ws_url(url);
}

std::expected<std::string, std::string> backend_http_url() {
  auto url = backend_ws_url();
  // The error text from backend_ws_url is passed through unchanged.
  if (!url) return std::unexpected(url.error());
  return origin_from_ws_url(*url);
}

}  // namespace tuvra
