// The one TLS client configuration of the process for its WebSockets over
// TLS: TLS 1.3 and 1.2 with fixed suites and groups, no client certificate,
// the server's chain checked against the built-in public root set plus the
// roots of the operating system, and the host name checked on every
// connection. Built once, on first use, and never changed afterwards.
//
// The operating system's roots are OpenSSL's default certificate file, or
// what SSL_CERT_FILE and SSL_CERT_DIR name when either is set.
#pragma once

#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tuvra {

struct BuiltinRoot {
  std::string_view name;
  std::string_view der_base64;
  // Names outside this DNS subtree are refused under this root; empty: none.
  std::string_view permitted_dns;
};
// Generated from Debian's copy of the Mozilla set (tools/gen_tls_roots.py).
std::span<const BuiltinRoot> builtin_roots();

struct TrustStoreLoad {
  std::vector<std::string> der_certs;
  // Each "context: cause"; causes on a path end with " at '<path>'".
  std::vector<std::string> errors;
};
TrustStoreLoad load_os_trust_store();

// The shared configuration; the first caller builds it, concurrent callers wait.
std::shared_ptr<boost::asio::ssl::context> shared_tls_client_config();
// A fresh build with its two diagnostic lines; the shared cell uses it once.
std::shared_ptr<boost::asio::ssl::context> build_tls_client_config();

// The certificate with a permitted DNS subtree added as a critical name
// constraint (the signature is left as it is; anchors are not checked by it).
std::expected<std::string, std::string> with_dns_name_constraint(std::string_view der,
                                                                 std::string_view subtree);

// For one connection: SNI for a DNS name and host name (or IP address)
// verification. `ssl` is the connection's handle.
std::expected<void, std::string> set_tls_server_name(SSL* ssl, const std::string& host);

// The standard-library description of a failed TLS handshake, with the
// certificate check's own reason when that is what failed.
std::string tls_failure_text(SSL* ssl, const std::string& error);

}  // namespace tuvra
