/*
 * Sets up network namespaces for tests with unshare and the ip command run through the shell. Each
 * step answers the first failing command and its status.
 */
#include "support/netns.hpp"

#include <sched.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace tuvra::test {

std::expected<void, std::string> run_checked(const std::string& command) {
  // Output is discarded, so only the status in the answer tells of a failure. rc is the raw value
  // from std::system.
  int rc = std::system((command + " >/dev/null 2>&1").c_str());
  if (rc != 0) return std::unexpected("'" + command + "' failed with status " + std::to_string(rc));
  return {};
}

std::expected<void, std::string> enter_private_netns() {
  if (::unshare(CLONE_NEWNET) != 0) {
    return std::unexpected(std::string("cannot create a network namespace: ") + std::strerror(errno));
  }
  // Loopback starts down in a new namespace, so it must be brought up before anything can use
  // 127.0.0.1.
  return run_checked("ip link set lo up");
}

std::expected<void, std::string> add_veth_pair(const std::string& a, const std::string& a_cidr,
                                               const std::string& b, const std::string& b_cidr) {
  for (const auto& cmd :
       {"ip link add " + a + " type veth peer name " + b, "ip addr add " + a_cidr + " dev " + a,
        "ip addr add " + b_cidr + " dev " + b, "ip link set " + a + " up", "ip link set " + b + " up"}) {
    // Stops at the first failing command; the steps that succeeded before it stay in place.
    if (auto r = run_checked(cmd); !r) return r;
  }
  return {};
}

std::expected<void, std::string> enter_veth_netns(const std::string& local_cidr,
                                                  const std::string& peer_cidr) {
  if (auto r = enter_private_netns(); !r) return r;
  if (auto r = add_veth_pair("tuvra-s", local_cidr, "tuvra-v", peer_cidr); !r) return r;
  return run_checked("ip route add default dev tuvra-s");
}

}  // namespace tuvra::test
