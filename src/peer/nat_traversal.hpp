// Asks the local Internet gateway over UPnP for its external address, so a
// peer can announce it as a server-reflexive candidate. One discovery is
// bounded by 1.5 s and its result (a miss included) is cached for 600 s per
// process. Nothing here fails: every problem ends as "no address".
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "peer/ip_redact.hpp"
#include "rt/async_mutex.hpp"

namespace tuvra {

inline constexpr std::chrono::seconds kUpnpCacheLifetime{600};
inline constexpr std::chrono::milliseconds kUpnpDiscoveryLimit{1500};

bool is_public_ip(const IpAddress& ip);

// A blocking gateway query (search, then external address), given its
// search time-out. It may overrun; the caller bounds it.
using GatewayQuery = std::function<std::optional<IpAddress>(std::chrono::milliseconds timeout)>;
// The real one: our own SSDP search, which stops at the first gateway that
// answers, then miniupnpc for the description and the SOAP query.
std::optional<IpAddress> query_gateway(std::chrono::milliseconds timeout);

inline constexpr std::string_view kGatewayDeviceType = "urn:schemas-upnp-org:device:InternetGatewayDevice:1";
// The description URL of an SSDP answer to our search: a 200 status, our
// search target and an http location; nullopt for anything else.
std::optional<std::string> gateway_location(std::string_view ssdp_answer);

// One bounded discovery: the query runs on a detached thread of its own and is
// abandoned when the time-out passes first. Non-public answers give nothing.
rt::Task<std::optional<IpAddress>> discover_public_ip(std::chrono::milliseconds timeout,
                                                      GatewayQuery query = query_gateway);

class PublicIpCache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  struct Options {
    GatewayQuery query = query_gateway;
    Clock now = [] { return std::chrono::steady_clock::now(); };
    std::chrono::steady_clock::duration lifetime = kUpnpCacheLifetime;
    std::chrono::milliseconds limit = kUpnpDiscoveryLimit;
  };
  PublicIpCache() : PublicIpCache(Options{}) {}
  explicit PublicIpCache(Options options) : options_(std::move(options)) {}

  // From the cache while it is younger than the lifetime, else a new discovery.
  // Concurrent callers wait for a running discovery and share its result.
  rt::Task<std::optional<IpAddress>> get();

 private:
  struct Entry {
    std::chrono::steady_clock::time_point looked_up_at;
    std::optional<IpAddress> address;
  };
  Options options_;
  rt::AsyncMutex<std::optional<Entry>> entry_;
};

// The process-wide cache.
rt::Task<std::optional<IpAddress>> cached_public_ip();
// Starts a lookup through the process-wide cache and returns at once, so that
// a peer built a moment later finds the answer, or the miss, ready instead of
// waiting for up to the whole discovery limit. A fresh entry or a running
// lookup is left as it is.
void look_up_public_ip_ahead();
// Replaces the gateway query of the process-wide cache, and the bound of one
// discovery, and empties it; tests use it to switch real discovery off or to
// play a gateway.
void set_process_gateway_query(GatewayQuery query, std::chrono::milliseconds limit = kUpnpDiscoveryLimit);

// The peer-construction step: looks the address up and writes its log line.
// Returns the address to announce, if any.
rt::Task<std::optional<IpAddress>> public_ip_for_new_peer();

}  // namespace tuvra
