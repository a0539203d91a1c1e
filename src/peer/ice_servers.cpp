/*
 * Turns the configured ICE server URLs into the URIs the WebRTC stack takes. Each URL is parsed by
 * parse_ice_url. Any host that is not an IP literal is resolved on a detached thread per distinct
 * name, and the answers come back over a channel that stack_ice_servers reads against one
 * deadline. stack_server_uri then writes each URL again with the address in place of the name and,
 * for TURN, with the escaped credentials.
 */
#include "peer/ice_servers.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <map>
#include <thread>

#include "log/logger.hpp"
#include "peer/ip_redact.hpp"
#include "rt/channel.hpp"
#include "rt/timeout.hpp"

namespace tuvra {

namespace {

constexpr std::string_view kIceServersTarget = "tuvra_sharer::webrtc_peer";

using Lookup = std::pair<std::string, std::optional<std::string>>;

// A hung resolver keeps its thread for as long as it hangs; the pool's
// threads are for work that ends.
// Built outside the co_await: docs/coroutines.md.
void start_lookups(const std::map<std::string, std::optional<std::string>>& hosts,
                   const HostResolver& resolve, const rt::Sender<Lookup>& results) {
  // One thread per distinct host name, each holding its own copies of the name, the resolver and
  // the sender, so a thread may outlive the map and the caller. An exception from the resolver is
  // sent as an unresolved answer.
  for (const auto& entry : hosts) {
    std::thread([host = entry.first, resolve, tx = results]() {
      std::optional<std::string> address;
      try {
        address = resolve(host);
      } catch (...) {
        // Counts as not resolved.
      }
      // Room was made for every host; a late answer finds the receiver gone.
      (void)tx.try_send(Lookup{host, std::move(address)});
    }).detach();
  }
}

}  // namespace

std::optional<std::string> resolve_host(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  // Any getaddrinfo failure, or an empty list, means unresolved. The datagram hint keeps one entry
  // per address instead of one per socket type.
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) return std::nullopt;
  std::optional<std::string> v4, v6;
  // Keeps the first IPv4 and the first IPv6 address of the list, and returns the IPv4 one when
  // there is one.
  for (addrinfo* a = found; a; a = a->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    if (a->ai_family == AF_INET && !v4) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr, text, sizeof text);
      v4 = text;
    } else if (a->ai_family == AF_INET6 && !v6) {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr, text, sizeof text);
      v6 = text;
    }
  }
  freeaddrinfo(found);
  return v4 ? v4 : v6;
}

std::expected<IceUrl, std::string> parse_ice_url(std::string_view url) {
  auto bad = [&](std::string_view why) {
    return std::unexpected(fmt::format("invalid ICE server URL {}: {}", redact(url), why));
  };
  IceUrl out;
  // The scheme ends at the first colon and is lower-cased; the rest keeps its case. Example:
  // "turn:[2001:db8::1]:3479?transport=tcp" gives scheme turn, host 2001:db8::1, port 3479 and
  // query transport=tcp.
  std::size_t colon = url.find(':');
  if (colon == std::string_view::npos) return bad("no scheme");
  for (char c : url.substr(0, colon))
    out.scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  if (out.scheme != "stun" && out.scheme != "stuns" && out.scheme != "turn" && out.scheme != "turns") {
    return bad("unknown scheme");
  }
  std::string_view rest = url.substr(colon + 1);
  if (rest.starts_with("//")) rest.remove_prefix(2);
  std::size_t q = rest.find('?');
  std::string_view authority = rest.substr(0, q);
  if (q != std::string_view::npos) out.query = rest.substr(q + 1);
  if (authority.find('@') != std::string_view::npos || authority.find('/') != std::string_view::npos) {
    return bad("unexpected user or path");
  }
  std::string_view port_text;
  // A bracketed host must be an IPv6 address. The brackets are dropped from host, and only ":port"
  // may follow them.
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
    // Otherwise the last colon splits host from port: "stun:host.example:19302" gives host
    // host.example and port 19302.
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
    // The whole text must be digits giving 1..65535, so "0", "70000" and "80x" all fail.
    if (ec != std::errc{} || ptr != port_text.data() + port_text.size() || port == 0 || port > 65535) {
      return bad("invalid port");
    }
    out.port = static_cast<std::uint16_t>(port);
  } else {
    // With no port, the TLS schemes stuns and turns get 5349, and stun and turn get 3478.
    out.port = out.scheme.back() == 's' ? 5349 : 3478;
  }
  return out;
}

std::string percent_escape(std::string_view text) {
  std::string out;
  // Bytes are taken unsigned, so bytes above 127 reach isalnum validly and are escaped. For
  // example, "p@ss" becomes "p%40ss".
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string stack_server_uri(const IceUrl& url, std::string_view host_address, std::string_view username,
                             std::string_view credential) {
  auto ip = parse_ip(host_address);
  std::string host = ip && ip->v6 ? fmt::format("[{}]", host_address) : std::string(host_address);
  std::string uri = url.scheme + "://";
  if (url.is_turn()) uri += percent_escape(username) + ":" + percent_escape(credential) + "@";
  uri += fmt::format("{}:{}", host, url.port);
  if (!url.query.empty()) uri += "?" + url.query;
  return uri;
}

rt::Task<std::expected<StackIceServers, std::string>> stack_ice_servers(std::vector<IceServer> servers,
                                                                        rt::Duration limit,
                                                                        HostResolver resolve) {
  struct Entry {
    IceUrl url;
    // Points into the coroutine's own copy of servers, which is not changed after the loop, so the
    // pointers stay valid to the end.
    const std::string* text;
    const IceServer* server;
  };
  std::vector<Entry> entries;
  // Host name -> its address once resolved.
  std::map<std::string, std::optional<std::string>> addresses;
  for (const auto& server : servers) {
    for (const auto& text : server.urls) {
      auto url = parse_ice_url(text);
      // One unreadable URL fails the whole list before any lookup starts.
      if (!url) co_return std::unexpected(url.error());
      // IP literals need no lookup. A name seen twice is looked up once, since emplace keeps the
      // first entry.
      if (!parse_ip(url->host)) addresses.emplace(url->host, std::nullopt);
      entries.push_back(Entry{std::move(*url), &text, &server});
    }
  }

  if (!addresses.empty()) {
    // The capacity is one slot per host, so each thread's try_send finds room.
    auto [tx, rx] = rt::channel<Lookup>(addresses.size());
    start_lookups(addresses, resolve, tx);
    { auto gone = std::move(tx); }
    // One deadline covers all lookups together. With a limit of 2 s and the first answer after 1.5
    // s, the rest share the remaining 0.5 s.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (std::size_t answered = 0; answered < addresses.size(); ++answered) {
      auto left = deadline - std::chrono::steady_clock::now();
      if (left <= rt::Duration::zero()) break;
      auto lookup = co_await rt::timeout(left, rx.recv());
      // Running out of time, or a receive that yields nothing, ends the wait. Hosts not answered
      // by then keep their empty entry.
      if (!lookup || !*lookup) break;
      addresses[(*lookup)->first] = std::move((*lookup)->second);
    }
  }

  StackIceServers out;
  for (const Entry& entry : entries) {
    std::string address = entry.url.host;
    // Names without an address are dropped with a warning. IP literals are not in the map and pass
    // through as written.
    if (auto found = addresses.find(address); found != addresses.end()) {
      if (!found->second) {
        TLOG_WARN(kIceServersTarget, "ICE server {} not resolved; left out", redact(*entry.text));
        continue;
      }
      address = *found->second;
    }
    if (entry.url.is_turn()) {
      out.turn_uris.push_back(
          stack_server_uri(entry.url, address, entry.server->username, entry.server->credential));
    } else if (out.stun_uri.empty()) {
      out.stun_uri = stack_server_uri(entry.url, address, {}, {});
    } else {
      TLOG_WARN(kIceServersTarget, "ICE server {} left out: only one STUN server is used",
                redact(*entry.text));
    }
  }
  co_return out;
}

}  // namespace tuvra
