// A small Internet gateway for tests: it answers SSDP searches for an
// Internet gateway device on 239.255.255.250:1900 of one interface address,
// serves its device description over HTTP and answers the WAN IP connection's
// GetExternalIPAddress over SOAP. It runs on a thread of its own until it is
// destroyed. Use it only inside a network namespace of the test's own.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace tuvra::test {

class UpnpGateway {
 public:
  struct Options {
    std::string interface_address;  // where it listens, e.g. "10.77.0.2"
    std::string external_address;   // what GetExternalIPAddress reports
    // How long it waits before it answers a search, as a real device spreads
    // its answers over the search's MX.
    std::chrono::milliseconds answer_delay{0};
    // Answers first with replies a client must pass over: a wrong search
    // target, a reply without a location, a failed status.
    bool noise_first = false;
  };
  explicit UpnpGateway(Options options);
  ~UpnpGateway();
  UpnpGateway(const UpnpGateway&) = delete;
  UpnpGateway& operator=(const UpnpGateway&) = delete;

  // The searches received, as sent.
  std::vector<std::string> searches() const;
  // HTTP request lines received ("GET /rootDesc.xml HTTP/1.1", ...).
  std::vector<std::string> http_requests() const;

 private:
  struct State;
  void serve();
  Options options_;
  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace tuvra::test
