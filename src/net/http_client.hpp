// One-shot HTTP/1.1 requests to the backend, over TCP or TLS. Each request
// gets a fresh connection and TLS context (the system's default roots, which
// honour SSL_CERT_FILE / SSL_CERT_DIR; host name always checked), and one
// total time limit that covers the name look-up, connecting, TLS, sending and
// receiving the status and the whole body. When the limit passes the caller
// gets its answer at once; the connection is torn down behind it.
//
// Once the status has arrived the answer is the backend's, whatever becomes
// of the body: a body longer than the limit is cut there (and not read on),
// and a body that breaks off or runs out of time is reported beside the
// status with what had arrived of it.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "rt/runtime.hpp"

namespace tuvra::net {

struct HttpRequest {
  std::string method = "POST";
  std::string url;
  // Besides Host and Content-Length, which are always set.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct HttpResponse {
  unsigned status = 0;
  std::string body;  // empty when the body was not read; at most body_limit bytes
  // Set when the body could not be read to its end (or to the limit); body
  // then holds what had arrived.
  std::optional<std::string> body_error;
};

struct HttpOptions {
  rt::Duration total_limit = std::chrono::seconds(3);
  // Bytes of the body kept; the rest is not read.
  std::size_t body_limit = 64 * 1024;
  // A status outside 200..299 ends the request without reading the body.
  bool body_only_on_success = false;
};

inline constexpr std::string_view kHttpTimedOut = "operation timed out";

rt::Task<std::expected<HttpResponse, std::string>> http_request(HttpRequest request,
                                                                HttpOptions options = {});

// "404 Not Found": the number and its standard reason phrase.
std::string status_line_text(unsigned status);

}  // namespace tuvra::net
