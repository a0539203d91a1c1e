// The loopback test backend: a Boost.Beast server on 127.0.0.1 with an
// ephemeral port, running on a thread of its own (never on the runtime under
// test). Every network test of the program talks to it.
//
// WebSocket: an upgrade on any path is accepted. Each connection becomes a
// WsPeer that records the request target, the headers and every frame the
// client sends (text, binary, ping, pong, close), and that the test drives:
// send text (valid, invalid or raw), binary, pings and pongs with payloads,
// close with a status and reason or without a status, drop the TCP connection
// abruptly, or stall (stop reading for the rest of the connection, so the
// client's pings go unanswered; a stalled peer can still send pings). A TextResponder answers client text
// frames automatically on every connection (assign_code_on_register() answers the sharer's register with a
// code).
//
// HTTP: requests that are not upgrades are answered by route (method and
// path, query ignored) with a scripted status, body, headers and delay;
// unknown routes get 404. Every request is recorded with its headers and body.
//
// TLS: give TestBackendOptions::tls a certificate (TestCa::issue) and the
// same port speaks TLS; ws_url()/http_base() then use wss/https and, by
// default, the host name "localhost".
//
// Silent peers: set_silence() makes the connections accepted from then on
// stop at a point (before the TLS handshake, or before the upgrade or HTTP
// answer): the backend reads what the client sends and answers nothing, and
// counts when the client gives such a connection up.
//
// All methods are thread-safe; waits take a limit and return false (or
// nullptr) when it passes, so a failing test reports instead of hanging.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/patience.hpp"
#include "support/test_ca.hpp"

namespace tuvra::test {

using namespace std::chrono_literals;

struct RecordedFrame {
  enum class Kind { Text, Binary, Ping, Pong, Close };
  Kind kind;
  std::string data;                         // message or control payload; close reason
  std::optional<std::uint16_t> close_code;  // Close: nullopt when the frame had no status
};

class TestBackend;

class WsPeer {
 public:
  std::string target() const;
  // Header names in lower case.
  std::optional<std::string> header(std::string_view name) const;
  std::vector<RecordedFrame> frames() const;
  std::vector<std::string> texts() const;
  std::size_t count(RecordedFrame::Kind kind) const;

  bool wait_for(const std::function<bool(const std::vector<RecordedFrame>&)>& done,
                std::chrono::milliseconds limit = kPatience) const;
  // A text frame equal to `text`.
  bool wait_for_text(std::string_view text, std::chrono::milliseconds limit = kPatience) const;
  bool wait_for_kind(RecordedFrame::Kind kind, std::size_t count = 1,
                     std::chrono::milliseconds limit = kPatience) const;
  // The server side has ended (closing handshake done, drop, or the client went away).
  bool wait_until_ended(std::chrono::milliseconds limit = kPatience) const;
  bool ended() const;

  void send_text(std::string text);
  void send_binary(std::string bytes);
  void send_ping(std::string payload);
  void send_pong(std::string payload);
  // Starts the closing handshake; nullopt code sends a Close without a status.
  void close(std::optional<std::uint16_t> code, std::string reason = {});
  // Ends the TCP connection at once, without a closing handshake.
  void drop();
  // Stops reading for the rest of the connection: pings stay unanswered.
  // send_ping still works afterwards; nothing else is sent.
  void stall();

  struct State;
  explicit WsPeer(std::shared_ptr<State> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<State> state_;
};

struct HttpReply {
  HttpReply() = default;
  HttpReply(unsigned status_code, std::string body_text, std::chrono::milliseconds wait = {})
      : status(status_code), body(std::move(body_text)), delay(wait) {}

  unsigned status = 200;
  std::string body;
  std::chrono::milliseconds delay{0};
  std::vector<std::pair<std::string, std::string>> headers;
  // The whole body's length is announced but only this many bytes are sent;
  // the connection then stays open, silent, until the client goes away.
  std::optional<std::size_t> body_sent_before_hold;
};

enum class Silence {
  None,
  BeforeTls,      // TCP accepted, the TLS handshake never answered (plain: nothing answered)
  BeforeUpgrade,  // TLS done, the upgrade or HTTP request never answered
};

struct RecordedRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// Text frames the server sends in answer to one client text frame.
using TextResponder = std::function<std::vector<std::string>(const std::string& text)>;
// Answers {"type":"register",...} with {"type":"code-assigned","code":code,"expiresInSec":expires}.
TextResponder assign_code_on_register(std::string code = "123456", std::uint64_t expires_in_sec = 600);

struct TestBackendOptions {
  std::optional<IssuedCert> tls;
};

class TestBackend {
 public:
  explicit TestBackend(TestBackendOptions options = {});
  ~TestBackend();
  TestBackend(const TestBackend&) = delete;
  TestBackend& operator=(const TestBackend&) = delete;

  std::uint16_t port() const;
  bool secure() const;
  // "ws://127.0.0.1:<port><path>", or "wss://localhost:<port><path>" for TLS.
  std::string ws_url(std::string_view path = "/signal", std::string_view host = {}) const;
  std::string http_base(std::string_view host = {}) const;

  void on_text(TextResponder responder);
  void route(std::string method, std::string path, HttpReply reply);

  std::vector<RecordedRequest> requests() const;
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds limit = kPatience) const;

  // For connections accepted from now on.
  void set_silence(Silence silence);
  // Connections held silent so far, and how many of them the client has given up.
  std::size_t silent_count() const;
  std::size_t silent_given_up() const;
  bool wait_for_silent(std::size_t count, std::chrono::milliseconds limit = kPatience) const;

  std::size_t connection_count() const;
  // The index-th accepted WebSocket connection, once it exists.
  std::shared_ptr<WsPeer> wait_for_connection(std::size_t index = 0,
                                              std::chrono::milliseconds limit = kPatience) const;
  // Drops the frames recorded on connections that have ended and the HTTP
  // requests, so a run of many sessions keeps only its open connections'
  // records (a benchmark measuring the program's heap must not count ours).
  // The connections keep their indices.
  void forget_ended();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Points the program's address rules at a backend for the life of the object:
// TUVRA_BACKEND_WS = its ws_url(), TUVRA_ALLOW_INSECURE = "1" for a plain one,
// TUVRA_SHARER_ORIGIN unset. All three are unset again afterwards.
class BackendEnvironment {
 public:
  explicit BackendEnvironment(const TestBackend& backend, std::string_view path = "/signal");
  ~BackendEnvironment();
  BackendEnvironment(const BackendEnvironment&) = delete;
  BackendEnvironment& operator=(const BackendEnvironment&) = delete;
};

}  // namespace tuvra::test
