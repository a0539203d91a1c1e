/*
 * Computes a PEM certificate's fingerprint with a hash named the SDP way and compares it with each
 * fingerprint an offer announced. certificate_fingerprint parses the PEM, maps the hash name onto
 * an OpenSSL digest and formats the digest as colon-separated upper-case hex. check_certificate
 * calls it once per announced fingerprint, so the certificate is parsed again for each.
 */
#include "peer/dtls_check.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <memory>

namespace tuvra {
namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};

std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

std::expected<std::string, std::string> certificate_fingerprint(std::string_view pem,
                                                                std::string_view algorithm) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return std::unexpected(std::string("out of memory"));
  std::unique_ptr<X509, X509Free> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!cert) return std::unexpected(std::string("the remote certificate cannot be read"));
  // SDP names hashes as in the IANA registry ("sha-256"); OpenSSL as "SHA256".
  std::string name;
  for (char c : algorithm) {
    if (c != '-') name.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  }
  const EVP_MD* md = EVP_get_digestbyname(name.c_str());
  // An algorithm OpenSSL does not know ends the check with an error, not with a mismatch.
  if (!md) return std::unexpected(fmt::format("unknown fingerprint hash {}", algorithm));
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (X509_digest(cert.get(), md, digest, &len) != 1) return std::unexpected(std::string("digest failed"));
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    if (i) out.push_back(':');
    // A 32-byte SHA-256 digest gives 32 pairs and 31 colons, 95 characters.
    out += fmt::format("{:02X}", digest[i]);
  }
  return out;
}

std::expected<void, std::string> check_certificate(std::string_view pem,
                                                   const std::vector<sdp::Fingerprint>& fingerprints) {
  // An empty list is an error rather than a match with nothing.
  if (fingerprints.empty()) return std::unexpected(std::string("the offer has no DTLS fingerprint"));
  for (const auto& f : fingerprints) {
    auto actual = certificate_fingerprint(pem, f.algorithm);
    // The first fingerprint that cannot be computed stops the loop.
    if (!actual) return std::unexpected(actual.error());
    // Only the offer's value needs upper-casing, as the computed one already is: "ab:cd" matches
    // "AB:CD".
    if (*actual != upper(f.value)) {
      return std::unexpected(
          fmt::format("the remote certificate does not match the offer's {} fingerprint", f.algorithm));
    }
  }
  return {};
}

}  // namespace tuvra
