#include "support/upnp_gateway.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <stdexcept>

namespace tuvra::test {

namespace {

constexpr const char* kGatewayType = "urn:schemas-upnp-org:device:InternetGatewayDevice:1";
constexpr const char* kServiceType = "urn:schemas-upnp-org:service:WANIPConnection:1";

// All setup failures throw from the constructor, so a test never gets a half-built gateway.
void fail(const std::string& what) { throw std::runtime_error("upnp gateway: " + what); }

// The device nests a WAN device, a connection device and a WANIPConnection service whose
// controlURL /ctl/IPConn is the path serve() answers the action on; the other listed URLs get 404.
std::string description() {
  return fmt::format(
      R"(<?xml version="1.0"?>
<root xmlns="urn:schemas-upnp-org:device-1-0"><specVersion><major>1</major><minor>0</minor></specVersion>
<device><deviceType>{}</deviceType><friendlyName>test gateway</friendlyName>
<deviceList><device><deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType>
<deviceList><device><deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType>
<serviceList><service><serviceType>{}</serviceType><serviceId>urn:upnp-org:serviceId:WANIPConn1</serviceId>
<controlURL>/ctl/IPConn</controlURL><eventSubURL>/evt/IPConn</eventSubURL><SCPDURL>/WANIPCn.xml</SCPDURL></service></serviceList>
</device></deviceList></device></deviceList></device></root>
)",
      kGatewayType, kServiceType);
}

std::string external_address_answer(const std::string& address) {
  return fmt::format(
      R"(<?xml version="1.0"?>
<s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" s:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body><u:GetExternalIPAddressResponse xmlns:u="{}"><NewExternalIPAddress>{}</NewExternalIPAddress></u:GetExternalIPAddressResponse></s:Body></s:Envelope>
)",
      kServiceType, address);
}

// The exact Content-Length together with "Connection: close" lets a client read the body to its
// end.
std::string http_response(const std::string& status, const std::string& body) {
  return fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: text/xml; charset=\"utf-8\"\r\nContent-Length: {}\r\n"
      "Connection: close\r\n\r\n{}",
      status, body.size(), body);
}

// An empty location leaves out the LOCATION header; the noise replies use this.
std::string ssdp_reply(const std::string& status, const std::string& st, const std::string& location) {
  std::string reply = "HTTP/1.1 " + status + "\r\nCACHE-CONTROL: max-age=120\r\nST: " + st +
                      "\r\nUSN: uuid:test-gateway::" + st +
                      "\r\nEXT:\r\nSERVER: test/1.0 UPnP/1.1 test/1.0\r\n";
  if (!location.empty()) reply += "LOCATION: " + location + "\r\n";
  return reply + "\r\n";
}

// One search still to answer: when the replies are due and the searcher's address.
struct Pending {
  std::chrono::steady_clock::time_point due;
  sockaddr_in to;
};

}  // namespace

struct UpnpGateway::State {
  mutable std::mutex mutex;
  std::vector<std::string> searches;
  std::vector<std::string> http_requests;
  int udp = -1;
  int tcp = -1;
  int stop = -1;
  int http_port = 0;
};

UpnpGateway::UpnpGateway(Options options) : options_(std::move(options)), state_(std::make_shared<State>()) {
  in_addr iface{};
  if (::inet_pton(AF_INET, options_.interface_address.c_str(), &iface) != 1) fail("bad interface address");

  state_->udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // SO_REUSEADDR lets the bind to port 1900 share the port with other sockets that also set it.
  int one = 1;
  ::setsockopt(state_->udp, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in ssdp{};
  ssdp.sin_family = AF_INET;
  ssdp.sin_port = htons(1900);
  // Bound to any address so datagrams sent to the group reach the socket; the membership below
  // ties the group to the interface.
  ssdp.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(state_->udp, reinterpret_cast<sockaddr*>(&ssdp), sizeof ssdp) != 0) fail("bind 1900");
  ip_mreq group{};
  ::inet_pton(AF_INET, "239.255.255.250", &group.imr_multiaddr);
  group.imr_interface = iface;
  if (::setsockopt(state_->udp, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group) != 0) fail("join group");

  state_->tcp = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ::setsockopt(state_->tcp, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in http{};
  http.sin_family = AF_INET;
  // Port zero lets the kernel choose; getsockname then reads the chosen port for the URLs.
  http.sin_addr = iface;
  if (::bind(state_->tcp, reinterpret_cast<sockaddr*>(&http), sizeof http) != 0 ||
      ::listen(state_->tcp, 8) != 0)
    fail("http listen");
  socklen_t len = sizeof http;
  ::getsockname(state_->tcp, reinterpret_cast<sockaddr*>(&http), &len);
  state_->http_port = ntohs(http.sin_port);

  // The destructor writes to this eventfd to wake serve() out of poll.
  state_->stop = ::eventfd(0, EFD_CLOEXEC);
  // The thread starts last, once every descriptor it uses exists.
  thread_ = std::thread([this] { serve(); });
}

UpnpGateway::~UpnpGateway() {
  std::uint64_t one = 1;
  (void)!::write(state_->stop, &one, sizeof one);
  thread_.join();
  for (int fd : {state_->udp, state_->tcp, state_->stop}) ::close(fd);
}

std::vector<std::string> UpnpGateway::searches() const {
  std::lock_guard lock(state_->mutex);
  return state_->searches;
}

std::vector<std::string> UpnpGateway::http_requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->http_requests;
}

void UpnpGateway::serve() {
  const std::string base = fmt::format("http://{}:{}", options_.interface_address, state_->http_port);
  std::vector<Pending> pending;
  for (;;) {
    // The poll blocks (-1) when nothing is pending, else waits until the earliest due time,
    // clamped at 0: replies due in 150 ms and 40 ms give 40.
    int wait_ms = -1;
    auto now = std::chrono::steady_clock::now();
    for (const auto& p : pending) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(p.due - now).count();
      if (wait_ms < 0 || left < wait_ms) wait_ms = left < 0 ? 0 : static_cast<int>(left);
    }
    pollfd fds[3] = {{state_->stop, POLLIN, 0}, {state_->udp, POLLIN, 0}, {state_->tcp, POLLIN, 0}};
    ::poll(fds, 3, wait_ms);
    // Stop is checked first, so replies still pending are never sent.
    if (fds[0].revents) return;

    now = std::chrono::steady_clock::now();
    for (auto it = pending.begin(); it != pending.end();) {
      if (it->due > now) {
        ++it;
        continue;
      }
      std::vector<std::string> replies;
      // With noise_first, three replies come before the real one: another device type, the gateway
      // type with no LOCATION, and a 404 status. A client has to skip all three.
      if (options_.noise_first) {
        replies.push_back(
            ssdp_reply("200 OK", "urn:schemas-upnp-org:device:MediaServer:1", base + "/other.xml"));
        replies.push_back(ssdp_reply("200 OK", kGatewayType, ""));
        replies.push_back(ssdp_reply("404 Not Found", kGatewayType, base + "/other.xml"));
      }
      // The real reply carries the gateway type and the description URL on the HTTP listener.
      replies.push_back(ssdp_reply("200 OK", kGatewayType, base + "/rootDesc.xml"));
      for (const auto& r : replies) {
        ::sendto(state_->udp, r.data(), r.size(), 0, reinterpret_cast<const sockaddr*>(&it->to),
                 sizeof it->to);
      }
      it = pending.erase(it);
    }

    if (fds[1].revents & POLLIN) {
      char buf[2048];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(state_->udp, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n > 0) {
        std::string text(buf, static_cast<std::size_t>(n));
        // Only datagrams that begin with "M-SEARCH" are recorded and answered; any other datagram
        // is read and dropped.
        if (text.starts_with("M-SEARCH")) {
          std::lock_guard lock(state_->mutex);
          state_->searches.push_back(text);
          // With a zero answer_delay the next pass polls with a zero wait and sends the replies at
          // once.
          pending.push_back({now + options_.answer_delay, from});
        }
      }
    }

    if (fds[2].revents & POLLIN) {
      int conn = ::accept4(state_->tcp, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      // A two-second receive limit keeps a silent client from holding the only thread; recv then
      // fails, and the request is answered with what arrived.
      timeval limit{2, 0};
      ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      std::string request;
      std::size_t body_at = std::string::npos, body_length = 0;
      char buf[4096];
      // Reads until the headers end and Content-Length bytes of body have arrived, or until the
      // peer closes or the limit passes.
      while (body_at == std::string::npos || request.size() < body_at + body_length) {
        ssize_t n = ::recv(conn, buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
        if (body_at == std::string::npos && (body_at = request.find("\r\n\r\n")) != std::string::npos) {
          body_at += 4;
          // The search is case-sensitive, so three spellings are tried, only within the headers;
          // "Content-Length: 12" gives 12, because stoul skips the leading space.
          for (const char* key : {"Content-Length:", "CONTENT-LENGTH:", "content-length:"}) {
            if (auto at = request.find(key); at != std::string::npos && at < body_at) {
              body_length = std::stoul(request.substr(at + std::strlen(key)));
            }
          }
        }
      }
      // Only the request line is recorded, so tests compare method and path.
      std::string line = request.substr(0, request.find("\r\n"));
      {
        std::lock_guard lock(state_->mutex);
        state_->http_requests.push_back(line);
      }
      std::string answer;
      // The trailing space in the prefix makes the path match exactly: "/rootDesc.xml2" gets 404.
      if (line.starts_with("GET /rootDesc.xml ")) {
        answer = http_response("200 OK", description());
      } else if (line.starts_with("POST /ctl/IPConn ") &&
                 request.find("#GetExternalIPAddress") != std::string::npos) {
        // The action is recognised by "#GetExternalIPAddress" anywhere in the headers or body of a
        // POST to the control path.
        answer = http_response("200 OK", external_address_answer(options_.external_address));
      } else {
        // Any other request, the advertised event and SCPD URLs included, gets an empty 404.
        answer = http_response("404 Not Found", "");
      }
      (void)!::send(conn, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::shutdown(conn, SHUT_WR);
      ::close(conn);
    }
  }
}

}  // namespace tuvra::test
