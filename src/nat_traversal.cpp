/*
 * Finds the host's public IP address by asking the local UPnP internet gateway for its external
 * address, and keeps the answer in a process-wide cache. Each query runs detached under a time
 * limit, and only an answer that parses and passes is_public_ip counts. PublicIpCache holds one
 * lock while it looks up, so concurrent callers share a single discovery.
 * set_process_gateway_query swaps in a fresh cache, and callers already inside get keep the old
 * one alive through their shared_ptr.
 */
#include "nat_traversal.hpp"

#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>

#include <cstring>
#include <mutex>

#include "detached_call.hpp"
#include "log/debug_log.hpp"

namespace tuvra {
namespace {

bool in_v4_block(const IpAddress& ip, std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d,
                 int bits) {
  std::uint32_t addr = (std::uint32_t{ip.bytes[0]} << 24) | (std::uint32_t{ip.bytes[1]} << 16) |
                       (std::uint32_t{ip.bytes[2]} << 8) | ip.bytes[3];
  std::uint32_t net = (std::uint32_t{a} << 24) | (std::uint32_t{b} << 16) | (std::uint32_t{c} << 8) | d;
  std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
  return (addr & mask) == (net & mask);
}

bool is_public_v4(const IpAddress& ip) {
  if (in_v4_block(ip, 0, 0, 0, 0, 32) || in_v4_block(ip, 255, 255, 255, 255, 32)) return false;
  return !(in_v4_block(ip, 10, 0, 0, 0, 8) || in_v4_block(ip, 127, 0, 0, 0, 8) ||
           in_v4_block(ip, 169, 254, 0, 0, 16) || in_v4_block(ip, 172, 16, 0, 0, 12) ||
           in_v4_block(ip, 192, 168, 0, 0, 16) || in_v4_block(ip, 192, 0, 2, 0, 24) ||
           in_v4_block(ip, 198, 51, 100, 0, 24) || in_v4_block(ip, 203, 0, 113, 0, 24) ||
           in_v4_block(ip, 224, 0, 0, 0, 4));
}

// First `bits` bits of the address equal those of the prefix.
bool in_v6_block(const IpAddress& ip, std::initializer_list<std::uint16_t> prefix_groups, int bits) {
  std::array<std::uint8_t, 16> prefix{};
  int i = 0;
  for (auto g : prefix_groups) {
    prefix[2 * i] = static_cast<std::uint8_t>(g >> 8);
    prefix[2 * i + 1] = static_cast<std::uint8_t>(g & 0xff);
    ++i;
  }
  for (int bit = 0; bit < bits; ++bit) {
    int byte = bit / 8, shift = 7 - bit % 8;
    if (((ip.bytes[byte] >> shift) & 1) != ((prefix[byte] >> shift) & 1)) return false;
  }
  return true;
}

std::mutex process_cache_mutex;
std::shared_ptr<PublicIpCache> process_cache;

// Creates the cache under the lock on first use. The returned shared_ptr keeps it alive for the
// caller even if set_process_gateway_query replaces it meanwhile.
std::shared_ptr<PublicIpCache> current_process_cache() {
  std::lock_guard lock(process_cache_mutex);
  if (!process_cache) process_cache = std::make_shared<PublicIpCache>();
  return process_cache;
}

}  // namespace

bool is_public_ip(const IpAddress& ip) {
  if (!ip.v6) return is_public_v4(ip);
  bool mapped = true;
  for (int i = 0; i < 5; ++i) mapped = mapped && ip.group(i) == 0;
  if (mapped && ip.group(5) == 0xffff) {
    return is_public_v4(IpAddress::v4_of(ip.bytes[12], ip.bytes[13], ip.bytes[14], ip.bytes[15]));
  }
  // Rejected here are the unspecified address, loopback, link-local fe80::/10, unique-local
  // fc00::/7, multicast ff00::/8 and the two documentation prefixes.
  return !(in_v6_block(ip, {}, 128) || in_v6_block(ip, {0, 0, 0, 0, 0, 0, 0, 1}, 128) ||
           in_v6_block(ip, {0xfe80}, 10) || in_v6_block(ip, {0xfc00}, 7) || in_v6_block(ip, {0xff00}, 8) ||
           in_v6_block(ip, {0x2001, 0x0db8}, 32) || in_v6_block(ip, {0x3fff}, 20));
}

std::optional<IpAddress> query_gateway_miniupnpc(std::chrono::milliseconds timeout) {
  int error = 0;
  UPNPDev* devices = upnpDiscoverDevice("urn:schemas-upnp-org:device:InternetGatewayDevice:1",
                                        static_cast<int>(timeout.count()), nullptr, nullptr,
                                        UPNP_LOCAL_PORT_ANY, 0, 2, &error);
  if (!devices) return std::nullopt;
  UPNPUrls urls{};
  IGDdatas data{};
  char lan_address[64] = {};
  int found = UPNP_GetValidIGD(devices, &urls, &data, lan_address, sizeof lan_address);
  freeUPNPDevlist(devices);
  if (found == 0) return std::nullopt;
  char external[64] = {};
  int rc = UPNP_GetExternalIPAddress(urls.controlURL, data.first.servicetype, external);
  FreeUPNPUrls(&urls);
  if (rc != UPNPCOMMAND_SUCCESS) return std::nullopt;
  external[sizeof external - 1] = '\0';
  return parse_ip(external);
}

namespace {
rt::Task<std::optional<IpAddress>> discover_with(std::function<std::optional<IpAddress>()> query,
                                                 std::chrono::milliseconds timeout) {
  // The client's own HTTP time-outs are longer than our bound.
  auto found = co_await call_detached(std::move(query), timeout);
  // found is empty when the time limit passed, and *found is empty when the query had no answer; a
  // non-public answer is treated the same way.
  if (!found || !*found || !is_public_ip(**found)) co_return std::nullopt;
  co_return **found;
}
}  // namespace

// Not a coroutine: g++ 12 mis-handles lambda captures moved inside coroutine bodies.
rt::Task<std::optional<IpAddress>> discover_public_ip(std::chrono::milliseconds timeout, GatewayQuery query) {
  return discover_with([query = std::move(query), timeout] { return query(timeout); }, timeout);
}

rt::Task<std::optional<IpAddress>> PublicIpCache::get() {
  // The time is read before waiting for the lock. A caller that queued behind another's look-up
  // can therefore find an entry stamped later than its own now, and the clamp turns that negative
  // age into zero, which means a fresh entry.
  auto now = options_.now();
  auto guard = co_await entry_.lock();
  if (*guard) {
    auto elapsed = now - (*guard)->looked_up_at;
    if (elapsed < std::chrono::steady_clock::duration::zero())
      elapsed = std::chrono::steady_clock::duration::zero();
    // An entry exactly `lifetime` old is stale. A cached nullopt also counts as an answer, so
    // after a failed discovery no new one runs until the lifetime has passed.
    if (elapsed < options_.lifetime) co_return (*guard)->address;
  }
  // Discovery runs while the lock is held, so callers that arrive meanwhile wait and then take
  // this result from the entry instead of starting their own.
  auto found = co_await discover_public_ip(options_.limit, options_.query);
  *guard = Entry{now, found};
  co_return found;
}

rt::Task<std::optional<IpAddress>> cached_public_ip() {
  auto cache = current_process_cache();
  co_return co_await cache->get();
}

void set_process_gateway_query(GatewayQuery query) {
  PublicIpCache::Options options;
  options.query = std::move(query);
  std::lock_guard lock(process_cache_mutex);
  process_cache = std::make_shared<PublicIpCache>(std::move(options));
}

rt::Task<std::optional<IpAddress>> public_ip_for_new_peer() {
  auto address = co_await cached_public_ip();
  if (address) {
    debug_log(fmt::format("[nat_traversal] declaring upnp-discovered public ip {} as srflx candidate",
                          redact_ip(*address)));
  } else {
    debug_log("[nat_traversal] no upnp public ip available — relying on stun/turn");
  }
  co_return address;
}

}  // namespace tuvra
