/*
 * Tests public address discovery through a UPnP gateway. is_public_ip classifies addresses and
 * gateway_location picks the description URL out of a search answer. PublicIpCache wraps a gateway
 * query with a lifetime, a time bound and one shared lookup for concurrent callers. FakeGateway
 * and FakeClock replace the network and the clock so freshness and call counts can be checked
 * exactly. The process-wide lookup test swaps in its own query and sets back one that answers
 * nothing.
 */
#include "peer/nat_traversal.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/patience.hpp"

using namespace std::chrono_literals;
using tuvra::IpAddress;
using tuvra::parse_ip;

namespace {

// A text that fails to parse fails the current test and yields a default IpAddress, so the
// remaining cases still run.
IpAddress ip(const char* text) {
  auto parsed = parse_ip(text);
  EXPECT_TRUE(parsed) << text;
  return parsed.value_or(IpAddress{});
}

TEST(NatTraversal, PublicAddressRules) {
  struct Case {
    const char* address;
    bool is_public;
  };
  const Case cases[] = {
      {"0.0.0.0", false},
      {"255.255.255.255", false},
      {"10.1.2.3", false},
      {"127.0.0.1", false},
      {"169.254.9.9", false},
      {"172.16.0.1", false},
      {"172.31.255.255", false},
      {"172.32.0.1", true},
      {"192.168.0.2", false},
      {"192.0.2.1", false},
      {"198.51.100.7", false},
      {"203.0.113.9", false},
      {"224.0.0.1", false},
      {"239.255.255.250", false},
      {"100.64.1.1", true},
      {"0.1.2.3", true},
      {"240.0.0.1", true},
      {"255.255.255.254", true},
      {"8.8.8.8", true},
      {"::", false},
      {"::1", false},
      {"fe80::1", false},
      {"febf::1", false},
      {"fec0::1", true},
      {"fc00::1", false},
      {"fdff::1", false},
      {"ff02::1", false},
      {"2001:db8::5", false},
      {"3fff::1", false},
      {"3fff:1000::1", true},
      {"2002::1", true},
      {"64:ff9b::1.2.3.4", true},
      {"::1.2.3.4", true},
      {"::ffff:8.8.8.8", true},
      {"::ffff:10.0.0.1", false},
      {"2a00:1450::1", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tuvra::is_public_ip(ip(c.address)), c.is_public) << c.address;
  }
}

TEST(NatTraversal, OnlyAGatewaysAnswerToOurSearchGivesALocation) {
  const std::string st = "ST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n";
  const std::string location = "LOCATION: http://192.168.1.1:5000/rootDesc.xml\r\n";
  struct Case {
    std::string answer;
    std::optional<std::string> location;
  };
  // Only a status of exactly 200 gives a location, with an InternetGatewayDevice search target and
  // an http URL that has a host, all inside the header. Header names match in any case, values are
  // trimmed and bare line feeds end lines.
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\n" + st + location + "\r\n", "http://192.168.1.1:5000/rootDesc.xml"},
      {"HTTP/1.1 200 OK\n" + location + st, "http://192.168.1.1:5000/rootDesc.xml"},  // bare line feeds
      {"HTTP/1.1 200\r\nst:urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n"
       "Location:   http://10.0.0.1/d.xml  \r\n\r\n",
       "http://10.0.0.1/d.xml"},
      {"HTTP/1.1 404 Not Found\r\n" + st + location + "\r\n", std::nullopt},
      {"HTTP/1.1 2000 OK\r\n" + st + location + "\r\n", std::nullopt},
      {"NOTIFY * HTTP/1.1\r\n" + st + location + "\r\n", std::nullopt},
      {"HTTP/1.1 200 OK\r\n" + st + "\r\n", std::nullopt},  // no location
      {"HTTP/1.1 200 OK\r\nST: urn:schemas-upnp-org:device:MediaServer:1\r\n" + location + "\r\n",
       std::nullopt},
      {"HTTP/1.1 200 OK\r\n" + location + "\r\n", std::nullopt},  // no search target
      {"HTTP/1.1 200 OK\r\n" + st + "LOCATION: https://192.168.1.1/d.xml\r\n\r\n", std::nullopt},
      {"HTTP/1.1 200 OK\r\n" + st + "LOCATION: http://\r\n\r\n", std::nullopt},
      {"HTTP/1.1 200 OK\r\n" + st + "\r\n" + location, std::nullopt},  // after the header's end
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tuvra::gateway_location(c.answer), c.location) << c.answer;
  }
}

// A gateway that counts its queries. Its state outlives the test, because an
// abandoned query thread may still run after the test ended.
struct GatewayState {
  std::atomic<int> calls{0};
  std::optional<IpAddress> answer;
  std::chrono::milliseconds delay{0};
};
struct FakeGateway {
  // The query lambda holds this shared_ptr, so an abandoned query thread can keep using the state
  // after the FakeGateway is gone.
  std::shared_ptr<GatewayState> state = std::make_shared<GatewayState>();
  // These references point into the shared state, so the test's writes reach queries already
  // handed out.
  std::atomic<int>& calls = state->calls;
  std::optional<IpAddress>& answer = state->answer;
  std::chrono::milliseconds& delay = state->delay;
  tuvra::GatewayQuery query() {
    // The timeout argument is ignored here; a bound can come only from the caller.
    return [state = state](std::chrono::milliseconds) {
      ++state->calls;
      std::this_thread::sleep_for(state->delay);
      return state->answer;
    };
  }
};

struct FakeClock {
  // The clock starts 1000 h past zero, so stepping back an hour still gives a valid time point.
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point{} + 1000h;
  tuvra::PublicIpCache::Clock fn() {
    // The lambda captures this, so the FakeClock has to outlive the cache that calls it.
    return [this] { return now; };
  }
};

TEST(NatTraversal, CacheKeepsAddressesAndMissesForTheLifetime) {
  FakeGateway gateway;
  FakeClock clock;
  gateway.answer = ip("100.64.1.1");
  tuvra::PublicIpCache cache({gateway.query(), clock.fn()});

  EXPECT_EQ(rt::block_on(cache.get()), ip("100.64.1.1"));
  EXPECT_EQ(gateway.calls, 1);
  gateway.answer = ip("192.168.0.2");
  clock.now += 599900ms;
  EXPECT_EQ(rt::block_on(cache.get()), ip("100.64.1.1")) << "599.9 s old is still fresh";
  EXPECT_EQ(gateway.calls, 1);
  clock.now += 100ms;
  EXPECT_EQ(rt::block_on(cache.get()), std::nullopt) << "600 s old is stale; a private answer is a miss";
  EXPECT_EQ(gateway.calls, 2);
  gateway.answer = ip("8.8.4.4");
  clock.now += 10s;
  EXPECT_EQ(rt::block_on(cache.get()), std::nullopt) << "a cached miss is used like an address";
  EXPECT_EQ(gateway.calls, 2);
  clock.now -= 1h;  // a clock behind the entry counts as zero elapsed
  EXPECT_EQ(rt::block_on(cache.get()), std::nullopt);
  EXPECT_EQ(gateway.calls, 2);
}

TEST(NatTraversal, DiscoveryIsBoundedAndTheBoundIsCachedAsAMiss) {
  FakeGateway gateway;
  FakeClock clock;
  gateway.answer = ip("8.8.8.8");
  gateway.delay = 60s;
  // Against the 50 ms bound the gateway's 60 s delay never finishes; the abandoned query keeps
  // sleeping on the shared GatewayState.
  tuvra::PublicIpCache cache({gateway.query(), clock.fn(), tuvra::kUpnpCacheLifetime, 50ms});
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(rt::block_on(cache.get()), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - start, gateway.delay / 2)
      << "the slow gateway must be abandoned";
  EXPECT_EQ(rt::block_on(cache.get()), std::nullopt);
  // The timed-out lookup was cached as a miss, so this second get does not ask the gateway.
  EXPECT_EQ(gateway.calls, 1);
}

TEST(NatTraversal, ConcurrentCallersShareOneDiscovery) {
  FakeGateway gateway;
  FakeClock clock;
  gateway.answer = ip("2a00:1450::1");
  gateway.delay = 100ms;
  tuvra::PublicIpCache cache(
      {gateway.query(), clock.fn(), tuvra::kUpnpCacheLifetime, tuvra::test::kPatience});
  std::optional<IpAddress> a, b;
  // Both threads call get while the single 100 ms query is still running, and they must share its
  // answer.
  std::thread t1([&] { a = rt::block_on(cache.get()); });
  std::thread t2([&] { b = rt::block_on(cache.get()); });
  t1.join();
  t2.join();
  EXPECT_EQ(a, ip("2a00:1450::1"));
  EXPECT_EQ(b, ip("2a00:1450::1"));
  EXPECT_EQ(gateway.calls, 1);
}

TEST(NatTraversal, APeerBuiltAfterALookupAheadGetsThatLookupsAnswer) {
  FakeGateway gateway;
  gateway.answer = ip("8.8.4.4");
  gateway.delay = 200ms;
  // The query is set process-wide; the lookup ahead then runs in the background, and eventually
  // waits until it has reached the gateway.
  tuvra::set_process_gateway_query(gateway.query());
  tuvra::look_up_public_ip_ahead();
  tuvra::test::eventually([&] { return gateway.calls > 0; });
  ASSERT_EQ(gateway.calls, 1) << "the lookup ahead never asked the gateway";
  // Asked while the lookup ahead still waits for the gateway.
  EXPECT_EQ(rt::block_on(tuvra::cached_public_ip()), ip("8.8.4.4"));
  EXPECT_EQ(gateway.calls, 1) << "the peer's lookup must share the one begun ahead";
  // The process-wide query is set back to one that answers nothing, so later tests in the process
  // don't reach this gateway.
  tuvra::set_process_gateway_query([](std::chrono::milliseconds) { return std::optional<IpAddress>(); });
}

TEST(NatTraversal, DocumentationAddressesAreNoAnswer) {
  // Discovery rejects these answers as not public, including a mapped private IPv4; a mapped
  // public IPv4 is returned as it is.
  for (const char* answer : {"203.0.113.9", "2001:db8::5", "::ffff:10.0.0.1"}) {
    FakeGateway gateway;
    gateway.answer = ip(answer);
    EXPECT_EQ(rt::block_on(tuvra::discover_public_ip(tuvra::test::kPatience, gateway.query())), std::nullopt)
        << answer;
  }
  FakeGateway gateway;
  gateway.answer = ip("::ffff:8.8.8.8");
  EXPECT_EQ(rt::block_on(tuvra::discover_public_ip(tuvra::test::kPatience, gateway.query())),
            ip("::ffff:8.8.8.8"));
}

}  // namespace
