// Splitting a ws://, wss://, http:// or https:// URL into what a connection
// needs. Strict RFC 3986 parsing: a URL with characters that are not allowed,
// or without a host, is refused with a description of the problem.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace tuvra::net {

struct UrlTarget {
  std::string scheme;       // lower case
  bool secure = false;      // wss or https
  std::string host;         // for name look-up and certificate checks: no brackets
  std::string port;         // as given, else 443 / 80
  std::string host_header;  // host as written, with ":port" when one was given
  std::string target;       // path ("/" when empty) and query; no fragment
};

std::expected<UrlTarget, std::string> parse_url(std::string_view url);

// The URL with any "user:password@" part of its authority removed, for log lines.
std::string url_for_log(std::string_view url);

// An HTTP header value may hold tab, 0x20-0x7E and 0x80-0xFF; nothing else.
bool valid_header_value(std::string_view value);

}  // namespace tuvra::net
