/*
 * Handles ICE server URLs for the stack in two steps. parse_ice_url splits a STUN or TURN URL into
 * scheme, bare host, port and query. The caller then resolves the host, and stack_server_uri
 * builds the stack's URI from the resolved address, adding the percent-escaped credentials for
 * TURN.
 */
#include "webrtc_peer/ice_servers.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>

#include "ip_redact.hpp"

namespace tuvra {

std::expected<IceUrl, std::string> parse_ice_url(std::string_view url) {
  auto bad = [&](std::string_view why) {
    return std::unexpected(fmt::format("invalid ICE server URL {}: {}", redact(url), why));
  };
  IceUrl out;
  std::size_t colon = url.find(':');
  if (colon == std::string_view::npos) return bad("no scheme");
  // The scheme is lowercased, so "TURN:" is accepted and stored as "turn".
  for (char c : url.substr(0, colon))
    out.scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  if (out.scheme != "stun" && out.scheme != "stuns" && out.scheme != "turn" && out.scheme != "turns") {
    return bad("unknown scheme");
  }
  std::string_view rest = url.substr(colon + 1);
  // The "//" after the scheme is optional.
  if (rest.starts_with("//")) rest.remove_prefix(2);
  std::size_t q = rest.find('?');
  std::string_view authority = rest.substr(0, q);
  // The query is kept verbatim, without its "?", and is reattached unchanged by stack_server_uri.
  if (q != std::string_view::npos) out.query = rest.substr(q + 1);
  // User info and paths are refused; TURN credentials come only through stack_server_uri's
  // arguments.
  if (authority.find('@') != std::string_view::npos || authority.find('/') != std::string_view::npos) {
    return bad("unexpected user or path");
  }
  std::string_view port_text;
  if (authority.starts_with("[")) {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return bad("unclosed bracket");
    out.host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (!after.starts_with(":")) return bad("text after the address");
      port_text = after.substr(1);
      if (port_text.empty()) return bad("empty port");
    }
    if (!parse_ip(out.host) || !parse_ip(out.host)->v6) return bad("bracketed host is no IPv6 address");
  } else {
    // Without brackets the last colon separates the port: "example.org:3479" gives host
    // "example.org" and port 3479. With no colon, the whole authority is the host.
    std::size_t last = authority.rfind(':');
    out.host = authority.substr(0, last);
    if (last != std::string_view::npos) {
      port_text = authority.substr(last + 1);
      if (port_text.empty()) return bad("empty port");
    }
  }
  if (out.host.empty()) return bad("no host");
  if (!port_text.empty()) {
    unsigned port = 0;
    auto [ptr, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    // The digits must fill the whole port text and lie in 1..65535, so "80x", "0" and "70000" all
    // fail.
    if (ec != std::errc{} || ptr != port_text.data() + port_text.size() || port == 0 || port > 65535) {
      return bad("invalid port");
    }
    out.port = static_cast<std::uint16_t>(port);
  } else {
    // The TLS schemes "stuns" and "turns" default to 5349; "stun" and "turn" default to 3478.
    out.port = out.scheme.back() == 's' ? 5349 : 3478;
  }
  return out;
}

std::string percent_escape(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      // For example, "a b@c" becomes "a%20b%40c".
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string stack_server_uri(const IceUrl& url, std::string_view host_address, std::string_view username,
                             std::string_view credential) {
  auto ip = parse_ip(host_address);
  // IPv6 addresses get their brackets back so the port's colon stays unambiguous.
  std::string host = ip && ip->v6 ? fmt::format("[{}]", host_address) : std::string(host_address);
  std::string uri = url.scheme + "://";
  if (url.is_turn()) uri += percent_escape(username) + ":" + percent_escape(credential) + "@";
  uri += fmt::format("{}:{}", host, url.port);
  if (!url.query.empty()) uri += "?" + url.query;
  return uri;
}

}  // namespace tuvra
