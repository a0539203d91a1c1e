// One-shot HTTP/1.1 requests to the backend, over TCP or TLS. Each request
// gets a fresh connection and TLS context (the system's default roots, which
// honour SSL_CERT_FILE / SSL_CERT_DIR; host name always checked), and one
// total time limit that covers the name look-up, connecting, TLS, sending and
// receiving the status and the whole body. When the limit passes the caller
// gets its answer at once; the connection is torn down behind it.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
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
  std::string body;  // empty when the body was not read
};

struct HttpOptions {
  rt::Duration total_limit = std::chrono::seconds(3);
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
