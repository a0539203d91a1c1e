// ICE server URLs (RFC 7064, RFC 7065) as the WebRTC stack takes them: STUN
// as "stun://host:port", TURN as "turn(s)://user:password@host:port?query"
// with user name and password percent-escaped. Host names are resolved by the
// caller first, since the stack passes them on unresolved.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rt/runtime.hpp"

namespace tuvra {

// One entry of the peer's ICE server list.
struct IceServer {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;
  bool operator==(const IceServer&) const = default;
};

struct IceUrl {
  std::string scheme;  // "stun", "stuns", "turn" or "turns"
  std::string host;    // without brackets
  std::uint16_t port = 0;
  std::string query;  // after "?", without it
  bool is_turn() const { return scheme == "turn" || scheme == "turns"; }
};

std::expected<IceUrl, std::string> parse_ice_url(std::string_view url);
// Every byte outside A-Z a-z 0-9 - . _ ~ as %XX.
std::string percent_escape(std::string_view text);
// host_address: the resolved address of url.host, in text form.
std::string stack_server_uri(const IceUrl& url, std::string_view host_address, std::string_view username,
                             std::string_view credential);

// One address of host in text form (IPv4 preferred), or nothing. Blocks.
using HostResolver = std::function<std::optional<std::string>(const std::string& host)>;
std::optional<std::string> resolve_host(const std::string& host);

// What the stack is given: every TURN URI, and at most one STUN URI.
struct StackIceServers {
  std::vector<std::string> turn_uris;
  std::string stun_uri;  // empty when there is none
};
// The servers' URLs with their host names resolved. Each distinct host name
// is looked up once, all of them at the same time on threads of their own,
// and the caller waits at most `limit` for all of them together: a URL whose
// host is not resolved by then is left out with a warning line. The stack
// takes one STUN server, the first one resolved; the other STUN URLs are left
// out with a warning line too. An unreadable URL fails the whole list.
rt::Task<std::expected<StackIceServers, std::string>> stack_ice_servers(std::vector<IceServer> servers,
                                                                        rt::Duration limit,
                                                                        HostResolver resolve = resolve_host);

}  // namespace tuvra
