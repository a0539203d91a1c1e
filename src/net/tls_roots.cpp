/*
 * Builds the shared TLS client configuration: trust anchors from the built-in table and the system
 * store, TLS 1.2 to 1.3, fixed suites and groups, and peer verification. load_os_trust_store reads
 * the PEM sources named by SSL_CERT_FILE and SSL_CERT_DIR; when neither is set, it reads the
 * default file and keeps only current roots that may vouch for servers. A built-in root with a
 * permitted DNS name gets a name-constraints extension, and a system copy with the same subject
 * and key gets the same one.
 */
#include "net/tls_roots.hpp"

#include <dirent.h>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <system_error>

#include "log/debug_log.hpp"

namespace tuvra {
namespace {

constexpr BuiltinRoot kBuiltinRoots[] = {
#include "net/tls_roots_table.inc"
};

constexpr const char* kTls13Suites =
    "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256";
constexpr const char* kTls12Suites =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305";
// The lists are TLS 1.3 AEAD suites, TLS 1.2 suites with ECDHE and GCM or ChaCha20-Poly1305 only,
// and three key-exchange groups. build_tls_client_config throws if the library rejects any of
// them.
constexpr const char* kGroups = "X25519:P-256:P-384";

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};

X509Ptr parse_der(std::string_view der) {
  auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  // d2i_X509 advances p past what it parsed, so bytes left after the certificate make the whole
  // input count as unparsable.
  if (!x || p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) return nullptr;
  return x;
}

std::string to_der(X509* x) {
  unsigned char* out = nullptr;
  int n = i2d_X509(x, &out);
  if (n <= 0) return {};
  std::string der(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
  OPENSSL_free(out);
  return der;
}

std::string base64_decode(std::string_view text) {
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return {};
  std::size_t padding = 0;
  // EVP_DecodeBlock counts each '=' as a zero output byte, so the padding is cut off again: a
  // 4-character group ending in one '=' yields 3 bytes, of which 2 are kept.
  for (auto it = text.rbegin(); it != text.rend() && *it == '='; ++it) ++padding;
  out.resize(static_cast<std::size_t>(n) - padding);
  return out;
}

std::string openssl_error_text() {
  // Takes the earliest queued error and clears the rest, so an old error is not reported with the
  // next failure.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

std::string io_error(int err, const std::string& path) {
  return fmt::format("{} (os error {}) at '{}'", std::generic_category().message(err), err, path);
}

// Every CERTIFICATE block of a PEM text, as DER; other blocks are skipped.
std::expected<std::vector<std::string>, std::string> pem_certificates(const std::string& text) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  std::vector<std::string> out;
  ERR_clear_error();
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    // PEM_read_bio fails with a no-start-line error at the end of the text, and that ends the list
    // normally; any other error rejects the whole file. The queue was cleared first so an older
    // error is not mistaken for this one.
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
      unsigned long err = ERR_peek_last_error();
      if (ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE) {
        ERR_clear_error();
        return out;
      }
      return std::unexpected(openssl_error_text());
    }
    if (std::strcmp(name, "CERTIFICATE") == 0) out.emplace_back(reinterpret_cast<char*>(data), len);
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
}

// Reads one PEM file into load; open_context names a file that cannot be opened.
void load_pem_file(const std::string& path, std::string_view open_context, TrustStoreLoad& load) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    load.errors.push_back(fmt::format("{}: {}", open_context, io_error(errno, path)));
    return;
  }
  std::stringstream text;
  text << in.rdbuf();
  if (in.bad()) {
    load.errors.push_back(fmt::format("failed to read PEM from file: {}", io_error(errno, path)));
    return;
  }
  // A file that fails to parse adds none of its certificates, not even those that came before the
  // error.
  auto certs = pem_certificates(text.str());
  if (!certs) {
    load.errors.push_back(fmt::format("failed to read PEM from file: {} at '{}'", certs.error(), path));
    return;
  }
  for (auto& c : *certs) load.der_certs.push_back(std::move(c));
}

// Like OpenSSL's own directory look-up: only files named <hash>.<n>.
void load_pem_dir(const std::string& dir, TrustStoreLoad& load) {
  DIR* d = opendir(dir.c_str());
  if (!d) {
    load.errors.push_back(fmt::format("opening directory: {}", io_error(errno, dir)));
    return;
  }
  // Matches names such as "1a2b3c4d.0": eight lowercase hex digits, a dot and a sequence number.
  static const std::regex kHashName("^[0-9a-f]{8}\\.[0-9]+$");
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on error; clearing errno first tells the two apart.
    errno = 0;
    dirent* e = readdir(d);
    if (!e) {
      if (errno != 0)
        load.errors.push_back(fmt::format("reading directory entries: {}", io_error(errno, dir)));
      break;
    }
    if (std::regex_match(e->d_name, kHashName)) names.emplace_back(e->d_name);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  for (auto& name : names) load_pem_file(dir + "/" + name, "failed to open file", load);
}

// A root of the system store counts when it is valid now and may vouch for servers.
bool usable_system_root(const std::string& der) {
  X509Ptr x = parse_der(der);
  if (!x) return true;  // unparsable ones are counted and skipped later
  // X509_cmp_current_time gives 0 on error and a positive value for a time still ahead. A root
  // that is not yet valid, or has an unreadable date, is dropped here, and the next line drops
  // expired ones the same way.
  if (X509_cmp_current_time(X509_get0_notBefore(x.get())) >= 0) return false;
  if (X509_cmp_current_time(X509_get0_notAfter(x.get())) <= 0) return false;
  std::uint32_t eku = X509_get_extended_key_usage(x.get());
  // UINT32_MAX means there is no extended key usage extension, which allows any use.
  return eku == UINT32_MAX || (eku & (XKU_SSL_SERVER | XKU_ANYEKU)) != 0;
}

// The identity is subject and public key, both in DER, joined. A root reissued with other dates or
// extensions but the same name and key has the same identity.
std::string subject_and_key(X509* x) {
  std::string out;
  unsigned char* buf = nullptr;
  int n = i2d_X509_NAME(X509_get_subject_name(x), &buf);
  if (n > 0) out.append(reinterpret_cast<char*>(buf), n);
  OPENSSL_free(buf);
  buf = nullptr;
  n = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(x), &buf);
  if (n > 0) out.append(reinterpret_cast<char*>(buf), n);
  OPENSSL_free(buf);
  return out;
}

}  // namespace

std::span<const BuiltinRoot> builtin_roots() { return kBuiltinRoots; }

TrustStoreLoad load_os_trust_store() {
  TrustStoreLoad load;
  const char* file = std::getenv("SSL_CERT_FILE");
  std::vector<std::string> dirs;
  if (const char* dir_list = std::getenv("SSL_CERT_DIR")) {
    std::string_view rest = dir_list;
    for (;;) {
      auto colon = rest.find(':');
      std::string_view part = rest.substr(0, colon);
      // Entries are separated by ':' and empty ones are skipped: "/a::/b" gives /a and /b.
      if (!part.empty()) dirs.emplace_back(part);
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  // When either variable is set, only those sources are read and no validity filter is applied.
  // The default file is read only when neither is set.
  if (file || !dirs.empty()) {
    if (file) load_pem_file(file, "failed to open file", load);
    for (auto& dir : dirs) load_pem_dir(dir, load);
    return load;
  }
  load_pem_file(X509_get_default_cert_file(), "failed to open current user certificate store", load);
  std::erase_if(load.der_certs, [](const std::string& der) { return !usable_system_root(der); });
  return load;
}

std::expected<std::string, std::string> with_dns_name_constraint(std::string_view der,
                                                                 std::string_view subtree) {
  X509Ptr x = parse_der(der);
  if (!x) return std::unexpected("certificate does not parse");
  // Builds a name-constraints value with one permitted DNS subtree. The string and the subtree are
  // handed over with set0 and push, so freeing nc frees them too.
  NAME_CONSTRAINTS* nc = NAME_CONSTRAINTS_new();
  GENERAL_SUBTREE* permitted = GENERAL_SUBTREE_new();
  ASN1_IA5STRING* dns = ASN1_IA5STRING_new();
  ASN1_STRING_set(dns, subtree.data(), static_cast<int>(subtree.size()));
  GENERAL_NAME_set0_value(permitted->base, GEN_DNS, dns);
  nc->permittedSubtrees = sk_GENERAL_SUBTREE_new_null();
  sk_GENERAL_SUBTREE_push(nc->permittedSubtrees, permitted);
  // Added as a critical extension; it replaces any name constraints the certificate already
  // carried.
  int added = X509_add1_ext_i2d(x.get(), NID_name_constraints, nc, 1, X509V3_ADD_REPLACE);
  NAME_CONSTRAINTS_free(nc);
  if (added != 1) return std::unexpected("cannot add the name constraint: " + openssl_error_text());
  // Forces the signed part to be encoded again, with the new extension.
  i2d_re_X509_tbs(x.get(), nullptr);
  std::string out = to_der(x.get());
  if (out.empty()) return std::unexpected("cannot encode the certificate: " + openssl_error_text());
  return out;
}

std::shared_ptr<boost::asio::ssl::context> build_tls_client_config() {
  TrustStoreLoad load = load_os_trust_store();
  for (const auto& error : load.errors) debug_log("[tls] OS trust store: " + error);

  auto config = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
  SSL_CTX* ctx = config->native_handle();
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);

  struct Constrained {
    std::string identity;
    std::string_view subtree;
  };
  std::vector<Constrained> constrained;
  std::size_t total = 0;
  auto add = [&](std::string_view der) {
    X509Ptr x = parse_der(der);
    if (!x) return;
    X509_STORE_add_cert(store, x.get());
    ++total;
  };
  for (const BuiltinRoot& root : kBuiltinRoots) {
    std::string der = base64_decode(root.der_base64);
    if (!root.permitted_dns.empty()) {
      auto limited = with_dns_name_constraint(der, root.permitted_dns);
      // A built-in root that cannot be constrained stops the build, since adding it unconstrained
      // would drop its limit.
      if (!limited) throw std::runtime_error(fmt::format("built-in root {}: {}", root.name, limited.error()));
      X509Ptr x = parse_der(der);
      // The identity comes from the original certificate. The added extension changes neither
      // subject nor key, so system copies still match.
      constrained.push_back({subject_and_key(x.get()), root.permitted_dns});
      der = std::move(*limited);
    }
    add(der);
  }
  // A system copy of a constrained root gets the same limit, or it would
  // lift the limit again.
  for (const std::string& der : load.der_certs) {
    X509Ptr x = parse_der(der);
    if (!x) continue;
    std::string identity = subject_and_key(x.get());
    auto it = std::find_if(constrained.begin(), constrained.end(),
                           [&](const Constrained& c) { return c.identity == identity; });
    // A system copy of a constrained root that cannot itself be constrained is left out rather
    // than added without the limit.
    if (it == constrained.end()) {
      add(der);
    } else if (auto limited = with_dns_name_constraint(der, it->subtree)) {
      add(*limited);
    }
  }
  debug_log(fmt::format("[tls] trust anchors: {} from the OS store, {} total after merging the bundled set",
                        load.der_certs.size(), total));

  // Anchors are trusted as they are, self-signed or not, like a root store.
  X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
  if (SSL_CTX_set_ciphersuites(ctx, kTls13Suites) != 1 || SSL_CTX_set_cipher_list(ctx, kTls12Suites) != 1 ||
      SSL_CTX_set1_groups_list(ctx, kGroups) != 1) {
    throw std::runtime_error("the TLS library does not support the configured suites: " +
                             openssl_error_text());
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  return config;
}

std::shared_ptr<boost::asio::ssl::context> shared_tls_client_config() {
  static std::once_flag once;
  static std::shared_ptr<boost::asio::ssl::context> cell;
  // A build that throws leaves the flag unset, so the next caller builds again.
  std::call_once(once, [] { cell = build_tls_client_config(); });
  return cell;
}

std::expected<void, std::string> set_tls_server_name(SSL* ssl, const std::string& host) {
  boost::system::error_code ec;
  // An IP literal is checked against the certificate's IP addresses and is not sent as SNI, which
  // carries only host names.
  boost::asio::ip::make_address(host, ec);
  if (!ec) {
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) != 1)
      return std::unexpected("invalid IP address " + host);
    return {};
  }
  if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1 || SSL_set1_host(ssl, host.c_str()) != 1)
    return std::unexpected("invalid server name: " + openssl_error_text());
  // A wildcard must cover a whole label: "*.example.com" can match, but a pattern like
  // "w*.example.com" cannot.
  SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  return {};
}

std::string tls_failure_text(SSL* ssl, const std::string& error) {
  long verify = SSL_get_verify_result(ssl);
  if (verify == X509_V_OK) return error;
  // Adds the verification reason when the certificate check failed, for example "TLS handshake
  // failed: … (certificate has expired)".
  return fmt::format("{} ({})", error, X509_verify_cert_error_string(verify));
}

}  // namespace tuvra
