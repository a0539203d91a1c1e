// ICE server URLs (RFC 7064, RFC 7065) as the WebRTC stack takes them: STUN
// as "stun://host:port", TURN as "turn(s)://user:password@host:port?query"
// with user name and password percent-escaped. Host names are resolved by the
// caller first, since the stack passes them on unresolved.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace tuvra {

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

}  // namespace tuvra
