/*
 * Finds the host's public IPv4 address through a UPnP gateway. An SSDP search finds the gateway's
 * description URL, miniupnpc reads the description and asks for the external address, and the
 * answer is kept only if it is public. discover_with runs that blocking query detached under a
 * time bound. PublicIpCache keeps one timed entry under an async lock, so concurrent callers share
 * one lookup. The process-wide cache is made on first use, set_process_gateway_query replaces it,
 * and look_up_public_ip_ahead and public_ip_for_new_peer both read through it.
 */
#include "peer/nat_traversal.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "log/debug_log.hpp"
#include "rt/bounded_call.hpp"
#include "text/ascii.hpp"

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
  // The unspecified and broadcast addresses, and then the private, loopback, link-local,
  // documentation and multicast blocks, are not public.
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
  // Prefix groups not given stay zero, so the empty list with 128 bits matches only ::.
  for (int bit = 0; bit < bits; ++bit) {
    int byte = bit / 8, shift = 7 - bit % 8;
    if (((ip.bytes[byte] >> shift) & 1) != ((prefix[byte] >> shift) & 1)) return false;
  }
  return true;
}

std::mutex process_cache_mutex;
// Held by shared_ptr, so a get in flight keeps the cache it started on after
// set_process_gateway_query replaces it.
std::shared_ptr<PublicIpCache> process_cache;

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
  // An IPv4-mapped IPv6 address is judged by its IPv4 part.
  if (mapped && ip.group(5) == 0xffff) {
    return is_public_v4(IpAddress::v4_of(ip.bytes[12], ip.bytes[13], ip.bytes[14], ip.bytes[15]));
  }
  return !(in_v6_block(ip, {}, 128) || in_v6_block(ip, {0, 0, 0, 0, 0, 0, 0, 1}, 128) ||
           in_v6_block(ip, {0xfe80}, 10) || in_v6_block(ip, {0xfc00}, 7) || in_v6_block(ip, {0xff00}, 8) ||
           in_v6_block(ip, {0x2001, 0x0db8}, 32) || in_v6_block(ip, {0x3fff}, 20));
}

namespace {

using SteadyClock = std::chrono::steady_clock;

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

class UdpSocket {
 public:
  UdpSocket() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}
  ~UdpSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// One M-SEARCH from 0.0.0.0, port 0; answers are read until the first one
// that names a gateway or until the deadline. Unlike a search that collects
// every device for its whole delay, this leaves the rest of the bound to the
// description and the SOAP query.
std::optional<std::string> search_gateway(SteadyClock::time_point deadline) {
  UdpSocket socket;
  if (socket.fd() < 0) return std::nullopt;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(socket.fd(), reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) return std::nullopt;
  // A multicast TTL of 2 lets the search cross at most one router. A failure to set it is ignored.
  unsigned char ttl = 2;
  ::setsockopt(socket.fd(), IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
  sockaddr_in group{};
  group.sin_family = AF_INET;
  group.sin_port = htons(1900);
  ::inet_pton(AF_INET, "239.255.255.250", &group.sin_addr);
  // A gateway may wait up to MX seconds before it answers; one second keeps
  // its answer inside our bound.
  const std::string search = fmt::format(
      "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 1\r\nST: "
      "{}\r\n\r\n",
      kGatewayDeviceType);
  if (::sendto(socket.fd(), search.data(), search.size(), 0, reinterpret_cast<sockaddr*>(&group),
               sizeof group) < 0) {
    return std::nullopt;
  }
  char answer[2048];
  for (;;) {
    // Rounded up, so that less than a millisecond left still polls for that millisecond instead of
    // ending the search at once.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now());
    if (left <= std::chrono::milliseconds::zero()) return std::nullopt;
    pollfd ready{socket.fd(), POLLIN, 0};
    int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
    // A signal restarts the wait with the time then left; a time-out or any other error ends the
    // search.
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) return std::nullopt;
    ssize_t n = ::recv(socket.fd(), answer, sizeof answer, 0);
    if (n < 0 && errno != EINTR) return std::nullopt;
    // A read cut short by a signal, or an empty datagram, waits again. An answer that names no
    // gateway also keeps the loop going until the deadline.
    if (n <= 0) continue;
    if (auto location = gateway_location(std::string_view(answer, static_cast<std::size_t>(n))))
      return location;
  }
}

}  // namespace

std::optional<std::string> gateway_location(std::string_view ssdp_answer) {
  bool first = true, ok = false, ours = false;
  std::optional<std::string> location;
  while (!ssdp_answer.empty()) {
    auto end = ssdp_answer.find('\n');
    std::string_view line = trim_blanks(ssdp_answer.substr(0, end));
    ssdp_answer.remove_prefix(end == std::string_view::npos ? ssdp_answer.size() : end + 1);
    if (first) {
      first = false;
      // "HTTP/1.1 200 OK"
      auto space = line.find(' ');
      std::string_view status = space == std::string_view::npos ? "" : trim_blanks(line.substr(space + 1));
      // The status line must begin with "HTTP/" and carry status 200.
      ok = line.substr(0, 5) == "HTTP/" && (status == "200" || status.substr(0, 4) == "200 ");
      continue;
    }
    if (line.empty()) break;
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = trim_blanks(line.substr(0, colon));
    std::string_view value = trim_blanks(line.substr(colon + 1));
    if (ascii_iequals(name, "ST")) ours = value == kGatewayDeviceType;
    if (ascii_iequals(name, "LOCATION") && value.size() > 7 && ascii_iequals(value.substr(0, 7), "http://"))
      location = std::string(value);
  }
  // A 200 answer for the gateway type that has no usable LOCATION still gives nothing.
  if (!ok || !ours) return std::nullopt;
  return location;
}

std::optional<IpAddress> query_gateway(std::chrono::milliseconds timeout) {
  // The timeout bounds only the search. The description and SOAP requests run on the library's own
  // time-outs and are bounded from outside by discover_with.
  auto location = search_gateway(SteadyClock::now() + timeout);
  if (!location) return std::nullopt;
  UPNPUrls urls{};
  IGDdatas data{};
  char lan_address[64] = {};
  // Any result but 1 counts as no gateway.
  if (UPNP_GetIGDFromUrl(location->c_str(), &urls, &data, lan_address, sizeof lan_address) != 1)
    return std::nullopt;
  std::optional<IpAddress> found;
  char external[64] = {};
  if (urls.controlURL && *urls.controlURL && data.first.servicetype[0] != '\0' &&
      UPNP_GetExternalIPAddress(urls.controlURL, data.first.servicetype, external) == UPNPCOMMAND_SUCCESS) {
    // Forces a terminator whatever the library wrote.
    external[sizeof external - 1] = '\0';
    found = parse_ip(external);
  }
  FreeUPNPUrls(&urls);
  return found;
}

namespace {
rt::Task<std::optional<IpAddress>> discover_with(std::function<std::optional<IpAddress>()> query,
                                                 std::chrono::milliseconds timeout) {
  // The client's own HTTP time-outs are longer than our bound.
  auto found = co_await rt::call_detached(std::move(query), timeout);
  // No answer within the bound, no address, or an address that is not public all give nothing. A
  // gateway behind another private network reports an address no viewer could reach.
  if (!found || !*found || !is_public_ip(**found)) co_return std::nullopt;
  co_return **found;
}
}  // namespace

// Not a coroutine, so the lambda is built outside the co_await: docs/coroutines.md.
rt::Task<std::optional<IpAddress>> discover_public_ip(std::chrono::milliseconds timeout, GatewayQuery query) {
  return discover_with([query = std::move(query), timeout] { return query(timeout); }, timeout);
}

rt::Task<std::optional<IpAddress>> PublicIpCache::get() {
  auto now = options_.now();
  // now is read before the lock. A caller that waited while another ran the lookup sees an entry
  // stamped after its own now; the negative elapsed is clamped to zero, and the caller gets that
  // fresh entry.
  auto guard = co_await entry_.lock();
  if (*guard) {
    auto elapsed = now - (*guard)->looked_up_at;
    if (elapsed < std::chrono::steady_clock::duration::zero())
      elapsed = std::chrono::steady_clock::duration::zero();
    // An entry within its lifetime is returned even when its lookup found nothing, so a failed
    // lookup is not retried until the entry expires.
    if (elapsed < options_.lifetime) co_return (*guard)->address;
  }
  // The lock stays held across the lookup, so concurrent callers wait and then reuse this result
  // instead of each starting a query.
  auto found = co_await discover_public_ip(options_.limit, options_.query);
  *guard = Entry{now, found};
  co_return found;
}

rt::Task<std::optional<IpAddress>> cached_public_ip() {
  // This copy keeps the cache alive across the await, even if the cache is replaced meanwhile.
  auto cache = current_process_cache();
  co_return co_await cache->get();
}

void look_up_public_ip_ahead() {
  // Fills the cache in the background and discards the result, so a peer created soon after finds
  // the address ready.
  rt::spawn([]() -> rt::Task<void> { (void)co_await cached_public_ip(); }, "upnp-ahead");
}

void set_process_gateway_query(GatewayQuery query, std::chrono::milliseconds limit) {
  PublicIpCache::Options options;
  options.query = std::move(query);
  options.limit = limit;
  std::lock_guard lock(process_cache_mutex);
  // Starts a new, empty cache, so an earlier result is not carried over; the options not set here
  // keep their defaults.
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
