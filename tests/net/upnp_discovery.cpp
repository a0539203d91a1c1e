// ctest-timeout: 180
// The public-address step against a gateway that answers over the network:
// SSDP, the device description over HTTP and the external address over SOAP,
// all inside a network namespace of this test's own, where the search is
// sent out of one end of a veth pair and the gateway listens on the other.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "peer/nat_traversal.hpp"
#include "support/debug_log_capture.hpp"
#include "support/file_environment.hpp"
#include "support/netns.hpp"
#include "support/upnp_gateway.hpp"

using namespace std::chrono_literals;
using tuvra::test::UpnpGateway;

namespace {

constexpr const char* kGatewayAddress = "10.77.0.2";

class VethNetnsEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    auto entered = tuvra::test::enter_veth_netns("10.77.0.1/24", std::string(kGatewayAddress) + "/24");
    ASSERT_TRUE(entered) << entered.error();
    // The search leaves from 10.77.0.1, an address of this same namespace;
    // the gateway's end must take it in as a router on another host would.
    auto accepted = tuvra::test::run_checked("sysctl -w net.ipv4.conf.tuvra-v.accept_local=1");
    ASSERT_TRUE(accepted) << accepted.error();
  }
};
const auto* const kNetns = TUVRA_FILE_ENVIRONMENT(new VethNetnsEnvironment);

// A bound that a loaded machine keeps for a gateway that answers: what is
// tested against one is what the step finds, not how fast.
constexpr std::chrono::milliseconds kRoomyLimit = 20s;

// The step as peer construction runs it, with the process cache emptied first.
struct Step {
  std::optional<tuvra::IpAddress> address;
  std::chrono::steady_clock::duration took;
};
Step run_step(std::chrono::milliseconds limit = kRoomyLimit) {
  tuvra::set_process_gateway_query(tuvra::query_gateway, limit);
  auto start = std::chrono::steady_clock::now();
  auto address = rt::block_on(tuvra::public_ip_for_new_peer());
  return {address, std::chrono::steady_clock::now() - start};
}

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

TEST(UpnpDiscovery, AGatewayThatAnswersLateInTheSearchIsStillFound) {
  tuvra::test::DebugLogCapture log;
  // A gateway that spends most of the search's MX before it answers, and
  // that sends answers a client must pass over first.
  constexpr auto kAnswerDelay = 700ms;
  UpnpGateway gateway({.interface_address = kGatewayAddress,
                       .external_address = "8.8.4.4",
                       .answer_delay = kAnswerDelay,
                       .noise_first = true});
  Step step = run_step();
  ASSERT_TRUE(step.address) << "no address after " << seconds(step.took) << " s";
  EXPECT_EQ(tuvra::ip_to_string(*step.address), "8.8.4.4") << "the stack gets the address in full";
  EXPECT_GE(step.took, kAnswerDelay) << "the search did not wait for the gateway";

  EXPECT_TRUE(log.has_line("[nat_traversal] declaring upnp-discovered public ip 8.xxx as srflx candidate"))
      << log.text();
  EXPECT_EQ(log.text().find("8.8.4.4"), std::string::npos) << "the log shows only the redacted address";

  auto searches = gateway.searches();
  ASSERT_EQ(searches.size(), 1u);
  EXPECT_NE(searches[0].find("\r\nST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n"),
            std::string::npos)
      << searches[0];
  EXPECT_NE(searches[0].find("\r\nMX: 1\r\n"), std::string::npos)
      << "a gateway may wait up to MX seconds; more than one would not fit the bound\n"
      << searches[0];
  auto requests = gateway.http_requests();
  ASSERT_EQ(requests.size(), 2u) << "only the gateway's own description and control URL are asked";
  EXPECT_EQ(requests[0], "GET /rootDesc.xml HTTP/1.1");
  EXPECT_EQ(requests[1], "POST /ctl/IPConn HTTP/1.1");
}

TEST(UpnpDiscovery, OnlyAPublicExternalAddressIsDeclared) {
  struct Case {
    const char* external;
    const char* line;
  };
  const Case cases[] = {
      {"100.64.1.1", "[nat_traversal] declaring upnp-discovered public ip 100.xxx as srflx candidate"},
      {"192.168.0.2", "[nat_traversal] no upnp public ip available — relying on stun/turn"},
      {"203.0.113.9", "[nat_traversal] no upnp public ip available — relying on stun/turn"},
      {"not an address", "[nat_traversal] no upnp public ip available — relying on stun/turn"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.external);
    tuvra::test::DebugLogCapture log;
    UpnpGateway gateway({.interface_address = kGatewayAddress, .external_address = c.external});
    run_step();
    EXPECT_EQ(log.lines(), std::vector<std::string>{c.line});
    EXPECT_EQ(gateway.http_requests().size(), 2u) << "the gateway was asked";
  }
}

TEST(UpnpDiscovery, WithoutAGatewayTheStepEndsAtItsBound) {
  tuvra::test::DebugLogCapture log;
  auto searches = std::make_shared<std::atomic<int>>(0);
  tuvra::set_process_gateway_query([searches](std::chrono::milliseconds timeout) {
    ++*searches;
    return tuvra::query_gateway(timeout);
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(rt::block_on(tuvra::public_ip_for_new_peer()));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, tuvra::kUpnpDiscoveryLimit - 50ms) << "the search waits its whole time";
  // The bound, with room for a loaded machine's timer.
  EXPECT_LT(took, 2 * tuvra::kUpnpDiscoveryLimit) << seconds(took) << " s";
  std::printf("step without a gateway: %.3f s\n", seconds(took));

  // The miss is cached: the next peer does not search again.
  EXPECT_FALSE(rt::block_on(tuvra::public_ip_for_new_peer()));
  EXPECT_EQ(*searches, 1);
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{"[nat_traversal] no upnp public ip available — relying on stun/turn",
                                      "[nat_traversal] no upnp public ip available — relying on stun/turn"}));
}
