// A network namespace of the test's own, so WebRTC, UPnP and browser traffic
// never leaves it. The calling thread and every thread or process it starts
// afterwards live in it; call it before the test starts any thread.
#pragma once

#include <expected>
#include <string>

namespace tuvra::test {

// A fresh namespace with only "lo", brought up.
std::expected<void, std::string> enter_private_netns();
// A veth pair inside the namespace, both ends up, with IPv4 addresses in CIDR form.
std::expected<void, std::string> add_veth_pair(const std::string& a, const std::string& a_cidr,
                                               const std::string& b, const std::string& b_cidr);
// A fresh namespace with a veth pair "tuvra-s" (local_cidr) and "tuvra-v"
// (peer_cidr), and a default route out of "tuvra-s" that leads nowhere, so
// multicast searches (UPnP) are sent and stay unanswered as on a real network.
std::expected<void, std::string> enter_veth_netns(const std::string& local_cidr,
                                                  const std::string& peer_cidr);
// Runs a shell command; its exit status or the failure text.
std::expected<void, std::string> run_checked(const std::string& command);

}  // namespace tuvra::test
