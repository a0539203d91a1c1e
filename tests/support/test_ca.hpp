// A certificate authority made at test time, for TLS tests that talk only to
// loopback: a self-signed P-256 root and the server certificates it issues.
// Clients trust it by pointing SSL_CERT_FILE at write_pem()'s file before
// their first TLS connection.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace tuvra::test {

struct IssuedCert {
  std::string cert_pem;  // the leaf followed by nothing else (the root is the trust anchor)
  std::string key_pem;
  std::string cert_der;
};

class TestCa {
 public:
  explicit TestCa(std::string common_name = "Tuvra Test Root");
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  const std::string& cert_pem() const { return cert_pem_; }
  const std::string& cert_der() const { return cert_der_; }
  // A server certificate for these DNS names and IP addresses (subject alternative names).
  IssuedCert issue(const std::vector<std::string>& dns_names,
                   const std::vector<std::string>& ip_addresses = {}) const;
  // Writes the root as PEM; returns the path.
  std::filesystem::path write_pem(const std::filesystem::path& path) const;

 private:
  struct Keys;
  std::unique_ptr<Keys> keys_;
  std::string cert_pem_;
  std::string cert_der_;
};

}  // namespace tuvra::test
