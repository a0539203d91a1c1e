/*
 * Tests how TLS trust anchors are assembled: the bundled root set, adding a DNS name constraint to
 * a root, reading certificates from SSL_CERT_FILE and SSL_CERT_DIR, and the merged store that
 * build_tls_client_config produces. Small OpenSSL helpers convert between base64, PEM and DER and
 * run a one-anchor chain verification, so a constraint is checked by its effect and not only by
 * its presence. Each test sets the environment variables it needs; the fixture clears them before
 * and after every test and writes files into its own temporary directory.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <fstream>

#include "net/tls_roots.hpp"
#include "support/debug_log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

namespace {

namespace fs = std::filesystem;

// EVP_DecodeBlock writes three bytes for every four characters and counts padding as output, so
// the result is trimmed by the number of trailing '=' signs; "QQ==" decodes to 3 bytes and is cut
// to 1.
std::string base64_decode(std::string_view text) {
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  std::size_t padding = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
  out.resize(static_cast<std::size_t>(n) - padding);
  return out;
}

std::string pem_block(std::string_view der) {
  // EVP_EncodeBlock writes four characters per started 3-byte group plus a terminating NUL, hence
  // the +1; 10 bytes need 4*4+1 = 17, and the resize below drops the NUL using the returned
  // length.
  std::string b64(4 * ((der.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                          reinterpret_cast<const unsigned char*>(der.data()), static_cast<int>(der.size()));
  b64.resize(static_cast<std::size_t>(n));
  std::string out = "-----BEGIN CERTIFICATE-----\n";
  // PEM bodies are wrapped at 64 characters per line.
  for (std::size_t i = 0; i < b64.size(); i += 64) out += b64.substr(i, 64) + "\n";
  return out + "-----END CERTIFICATE-----\n";
}

// Returns nullptr when the bytes are not a DER certificate; the caller owns the result and frees
// it with X509_free.
X509* parse(std::string_view der) {
  auto* p = reinterpret_cast<const unsigned char*>(der.data());
  return d2i_X509(nullptr, &p, static_cast<long>(der.size()));
}

// Verifies a leaf against one anchor; X509_V_OK or the failure code.
int verify(std::string_view anchor_der, std::string_view leaf_der, const char* host) {
  // The store holds only this anchor, so the outcome depends on the anchor's own extensions and
  // the leaf's names.
  X509_STORE* store = X509_STORE_new();
  X509* anchor = parse(anchor_der);
  X509_STORE_add_cert(store, anchor);
  X509* leaf = parse(leaf_der);
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, leaf, nullptr);
  X509_VERIFY_PARAM_set1_host(X509_STORE_CTX_get0_param(ctx), host, 0);
  // X509_verify_cert returns 1 only on success; otherwise the context's error code is returned,
  // such as X509_V_ERR_PERMITTED_VIOLATION.
  int result = X509_verify_cert(ctx) == 1 ? X509_V_OK : X509_STORE_CTX_get_error(ctx);
  X509_STORE_CTX_free(ctx);
  X509_free(leaf);
  X509_free(anchor);
  X509_STORE_free(store);
  return result;
}

class TlsConfigTest : public ::testing::Test {
 protected:
  // Cleared before each test so a variable set in the process environment does not reach the
  // loader.
  void SetUp() override {
    unsetenv("SSL_CERT_FILE");
    unsetenv("SSL_CERT_DIR");
  }
  void TearDown() override {
    unsetenv("SSL_CERT_FILE");
    unsetenv("SSL_CERT_DIR");
  }
  fs::path write(const std::string& name, const std::string& text) {
    fs::path path = dir_ / name;
    std::ofstream(path) << text;
    return path;
  }
  tuvra::test::TempDir temp_{"tuvra-roots-test"};
  // Initialized from temp_, which works only because temp_ is declared first.
  fs::path dir_ = temp_.path();
};

// Exactly one bundled root carries permitted DNS names, and its display name is fixed.
TEST_F(TlsConfigTest, BuiltInSetHasOneConstrainedRoot) {
  auto roots = tuvra::builtin_roots();
  EXPECT_GT(roots.size(), 100u);
  std::vector<std::string_view> constrained;
  for (const auto& r : roots) {
    if (!r.permitted_dns.empty()) constrained.push_back(r.name);
  }
  ASSERT_EQ(constrained.size(), 1u);
  EXPECT_EQ(constrained[0], "TUBITAK Kamu SM SSL Kok Sertifikasi - Surum 1");
}

TEST_F(TlsConfigTest, NameConstraintLimitsTheAnchor) {
  tuvra::test::TestCa ca;
  auto limited = tuvra::with_dns_name_constraint(ca.cert_der(), "tr");
  ASSERT_TRUE(limited.has_value()) << limited.error();
  X509* x = parse(*limited);
  ASSERT_NE(x, nullptr);
  int critical = 0;
  auto* nc = static_cast<NAME_CONSTRAINTS*>(X509_get_ext_d2i(x, NID_name_constraints, &critical, nullptr));
  ASSERT_NE(nc, nullptr);
  // The added constraint must be marked critical.
  EXPECT_EQ(critical, 1);
  NAME_CONSTRAINTS_free(nc);
  X509_free(x);

  auto inside = ca.issue({"sharer.example.tr"});
  auto outside = ca.issue({"localhost"});
  // The plain CA accepts "localhost", so the refusal two lines below can only come from the added
  // constraint.
  EXPECT_EQ(verify(ca.cert_der(), outside.cert_der, "localhost"), X509_V_OK);
  EXPECT_EQ(verify(*limited, inside.cert_der, "sharer.example.tr"), X509_V_OK);
  EXPECT_EQ(verify(*limited, outside.cert_der, "localhost"), X509_V_ERR_PERMITTED_VIOLATION);
}

TEST_F(TlsConfigTest, LoaderErrorsAndFiles) {
  tuvra::test::TestCa a("Root A"), b("Root B");
  setenv("SSL_CERT_FILE", (dir_ / "missing.pem").c_str(), 1);
  auto load = tuvra::load_os_trust_store();
  EXPECT_TRUE(load.der_certs.empty());
  ASSERT_EQ(load.errors.size(), 1u);
  EXPECT_EQ(load.errors[0], "failed to open file: No such file or directory (os error 2) at '" +
                                (dir_ / "missing.pem").string() + "'");

  // Free text and a private key between the blocks must be skipped; only the two certificates
  // count, in file order.
  auto file =
      write("two.pem", a.cert_pem() + "junk between blocks\n" + a.issue({"x"}).key_pem + b.cert_pem());
  setenv("SSL_CERT_FILE", file.c_str(), 1);
  load = tuvra::load_os_trust_store();
  EXPECT_TRUE(load.errors.empty()) << load.errors[0];
  EXPECT_EQ(load.der_certs, (std::vector<std::string>{a.cert_der(), b.cert_der()}));

  // A CERTIFICATE block whose body is not base64 gives one error naming the file.
  auto broken = write("broken.pem", "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n");
  setenv("SSL_CERT_FILE", broken.c_str(), 1);
  load = tuvra::load_os_trust_store();
  ASSERT_EQ(load.errors.size(), 1u);
  EXPECT_TRUE(load.errors[0].starts_with("failed to read PEM from file: ")) << load.errors[0];
  EXPECT_TRUE(load.errors[0].ends_with(" at '" + broken.string() + "'")) << load.errors[0];

  // Directories: only OpenSSL's hashed names are read; empty list entries are skipped.
  unsetenv("SSL_CERT_FILE");
  fs::create_directory(dir_ / "certs");
  write("certs/0a1b2c3d.0", a.cert_pem());
  write("certs/notes.pem", b.cert_pem());
  // The "::" makes an empty list entry, which is skipped; the missing "nope" directory gives the
  // single error, and notes.pem is not read because its name is not a hashed one.
  std::string dirs = (dir_ / "certs").string() + "::" + (dir_ / "nope").string();
  setenv("SSL_CERT_DIR", dirs.c_str(), 1);
  load = tuvra::load_os_trust_store();
  EXPECT_EQ(load.der_certs, std::vector<std::string>{a.cert_der()});
  ASSERT_EQ(load.errors.size(), 1u);
  EXPECT_TRUE(load.errors[0].starts_with("opening directory: No such file or directory (os error 2) at '"))
      << load.errors[0];
}

TEST_F(TlsConfigTest, BuildLogsLoadErrorsAndCounts) {
  tuvra::test::DebugLogCapture log;
  setenv("SSL_CERT_FILE", (dir_ / "missing.pem").c_str(), 1);
  // A missing OS file still yields a config built from the bundled set, with the load error
  // logged.
  ASSERT_NE(tuvra::build_tls_client_config(), nullptr);
  auto total = std::to_string(tuvra::builtin_roots().size());
  EXPECT_TRUE(
      log.has_line("[tls] OS trust store: failed to open file: No such file or directory (os error 2) at '" +
                   (dir_ / "missing.pem").string() + "'"))
      << log.text();
  EXPECT_TRUE(log.has_line("[tls] trust anchors: 0 from the OS store, " + total +
                           " total after merging the bundled set"))
      << log.text();

  // An unparsable certificate counts as loaded but adds no anchor.
  log.clear();
  tuvra::test::TestCa ca;
  // pem_block wraps text that is not DER into a well-formed PEM block, so the loader reports 2
  // certificates while only the CA adds an anchor, giving the bundled count plus 1.
  auto file = write("mixed.pem", ca.cert_pem() + pem_block("not a certificate"));
  setenv("SSL_CERT_FILE", file.c_str(), 1);
  ASSERT_NE(tuvra::build_tls_client_config(), nullptr);
  EXPECT_TRUE(log.has_line("[tls] trust anchors: 2 from the OS store, " +
                           std::to_string(tuvra::builtin_roots().size() + 1) +
                           " total after merging the bundled set"))
      << log.text();
}

// The system's own copy of the constrained root must not lift the limit again.
TEST_F(TlsConfigTest, SystemCopyOfConstrainedRootIsLimitedToo) {
  // Keeps the last constrained entry; with exactly one such entry, that is the root checked in the
  // first test.
  const tuvra::BuiltinRoot* tubitak = nullptr;
  for (const auto& r : tuvra::builtin_roots()) {
    if (!r.permitted_dns.empty()) tubitak = &r;
  }
  ASSERT_NE(tubitak, nullptr);
  std::string der = base64_decode(tubitak->der_base64);
  X509* original = parse(der);
  ASSERT_NE(original, nullptr);
  EXPECT_LT(X509_get_ext_by_NID(original, NID_name_constraints, -1), 0)
      << "the source copy carries no constraint";
  // The bundled root's unconstrained bytes are served as the OS store's copy.
  setenv("SSL_CERT_FILE", write("system.pem", pem_block(der)).c_str(), 1);

  auto config = tuvra::build_tls_client_config();
  X509_STORE* store = SSL_CTX_get_cert_store(config->native_handle());
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
  int copies = 0;
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    X509* cert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i));
    // Copies are found by subject name; each of them must carry name constraints, and at least one
    // must be present.
    if (!cert || X509_NAME_cmp(X509_get_subject_name(cert), X509_get_subject_name(original)) != 0) continue;
    ++copies;
    EXPECT_GE(X509_get_ext_by_NID(cert, NID_name_constraints, -1), 0) << "an unconstrained copy is trusted";
  }
  EXPECT_GE(copies, 1);
  X509_free(original);
}

}  // namespace
