/*
 * Splits a URL into what a connection needs, and strips user info from URLs for logs. parse_url
 * relies on Boost.URL's strict URI grammar, then accepts only the four schemes and name or IP
 * hosts, with the port defaulting from the scheme.
 */
#include "net/url.hpp"

#include <boost/url/parse.hpp>

namespace tuvra::net {

std::expected<UrlTarget, std::string> parse_url(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return std::unexpected("URL does not parse: " + parsed.error().message());
  const boost::urls::url_view& u = *parsed;
  UrlTarget t;
  t.scheme = u.scheme();
  // The URL is lower-cased byte by byte, so "WSS" matches. The unsigned char cast keeps
  // std::tolower defined for bytes above 0x7F.
  for (char& c : t.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (t.scheme == "wss" || t.scheme == "https") {
    t.secure = true;
  } else if (t.scheme != "ws" && t.scheme != "http") {
    return std::unexpected("URL scheme not supported: " + t.scheme);
  }
  if (!u.has_authority() || u.encoded_host().empty()) return std::unexpected("URL has no host");
  switch (u.host_type()) {
    case boost::urls::host_type::ipv6:
    case boost::urls::host_type::ipv4:
      t.host = u.host_address();
      break;
    case boost::urls::host_type::name:
      t.host = u.host();
      break;
    default:
      return std::unexpected("URL host not supported");
  }
  if (u.has_port()) {
    if (u.port().empty() || u.port_number() == 0) return std::unexpected("URL has an invalid port");
    t.port = u.port();
  } else {
    t.port = t.secure ? "443" : "80";
  }
  t.host_header = std::string(u.encoded_host_and_port());
  t.target = u.encoded_path().empty() ? "/" : std::string(u.encoded_path());
  if (u.has_query()) t.target += "?" + std::string(u.encoded_query());
  return t;
}

std::string url_for_log(std::string_view url) {
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  std::size_t authority = scheme_end + 3;
  std::size_t authority_end = url.find_first_of("/?#", authority);
  std::string_view auth =
      url.substr(authority, authority_end == std::string_view::npos ? std::string_view::npos
                                                                    : authority_end - authority);
  auto at = auth.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, authority));
  out += auth.substr(at + 1);
  if (authority_end != std::string_view::npos) out += url.substr(authority_end);
  return out;
}

bool valid_header_value(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

}  // namespace tuvra::net
