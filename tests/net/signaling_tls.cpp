/*
 * Checks that the signalling client and the TURN credential request verify the backend's TLS
 * certificate against the trust anchors set up by the process-wide TrustedRoot environment. The
 * environment also supplies the test CA and the captured log that these tests read. Each case
 * starts a TestBackend with a certificate issued for chosen names. It then reads either the
 * client's first emitted event or the ICE server list that was returned.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "net/tls_roots.hpp"
#include "session/outbound.hpp"
#include "session/signaling.hpp"
#include "session/turn_config.hpp"
#include "support/debug_log_capture.hpp"
#include "support/fake_app.hpp"
#include "support/file_environment.hpp"
#include "support/patience.hpp"
#include "support/test_backend.hpp"
#include "support/trusted_root.hpp"
#include "unattended/state.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using tuvra::test::TrustedRoot;
const auto* const kEnvironment = TUVRA_FILE_ENVIRONMENT(new TrustedRoot);

class SignalingTlsTest : public ::testing::Test {
 protected:
  // The TURN test sets this variable, so clearing it keeps its backend address from reaching later
  // tests.
  void TearDown() override { unsetenv("TUVRA_BACKEND_WS"); }

  // Runs the client against a TLS backend and returns the first event it caused.
  tuvra::test::EmittedEvent first_event(const tuvra::test::IssuedCert& cert,
                                        std::string_view host = "localhost") {
    tuvra::test::TestBackend backend({cert});
    backend.on_text(tuvra::test::assign_code_on_register());
    auto app = std::make_shared<tuvra::test::FakeApp>();
    auto [tx, rx] = rt::channel<tuvra::Outgoing>(tuvra::kSignalingQueueCapacity);
    tuvra::spawn_signaling(app, backend.ws_url("/signal", host), std::move(rx), {});
    // On a timeout this returns a placeholder named "(none)" rather than calling front() on an
    // empty list, so the expectations fail with a readable name.
    if (!tuvra::test::eventually([&] { return !app->events().empty(); })) return {"(none)", nullptr, ""};
    return app->events().front();
  }
};

TEST_F(SignalingTlsTest, TrustedThroughSslCertFile) {
  // The certificate names both the DNS name and the loopback IP, so connecting by either host form
  // must pass.
  auto cert = TrustedRoot::ca->issue({"localhost"}, {"127.0.0.1"});
  for (std::string_view host : {"localhost", "127.0.0.1"}) {
    auto event = first_event(cert, host);
    EXPECT_EQ(event.name, "code-assigned") << host << ": " << event.payload;
  }
}

TEST_F(SignalingTlsTest, WrongHostNameFails) {
  auto event = first_event(TrustedRoot::ca->issue({"other.example"}, {"127.0.0.2"}));
  ASSERT_EQ(event.name, "disconnected");
  std::string reason = event.payload.at("reason");
  EXPECT_TRUE(reason.starts_with("connect failed: ")) << reason;
  EXPECT_NE(reason.find("hostname mismatch"), std::string::npos) << reason;

  // This certificate carries only the DNS name, so reaching the same server by its IP must still
  // be reported as a mismatch.
  event = first_event(TrustedRoot::ca->issue({"localhost"}), "127.0.0.1");
  ASSERT_EQ(event.name, "disconnected");
  EXPECT_NE(event.payload.at("reason").get<std::string>().find("mismatch"), std::string::npos)
      << event.payload;
}

TEST_F(SignalingTlsTest, UntrustedRootFails) {
  // This CA is not known to the environment, so the chain check fails even though the names match.
  tuvra::test::TestCa stranger("Tuvra Untrusted Test Root");
  auto event = first_event(stranger.issue({"localhost"}, {"127.0.0.1"}));
  ASSERT_EQ(event.name, "disconnected");
  std::string reason = event.payload.at("reason");
  EXPECT_TRUE(reason.starts_with("connect failed: ")) << reason;
  EXPECT_NE(reason.find("certificate"), std::string::npos) << reason;
}

// Built once per process, with its two diagnostic lines, however many connect.
TEST_F(SignalingTlsTest, ConfigurationIsBuiltOnceFromFileAndBuiltInRoots) {
  auto cert = TrustedRoot::ca->issue({"localhost"});
  EXPECT_EQ(first_event(cert).name, "code-assigned");
  EXPECT_EQ(first_event(cert).name, "code-assigned");
  // The single anchor the environment adds is counted on top of the built-in set: with 140
  // built-in roots, the line must read 141 total.
  std::string expected = "[tls] trust anchors: 1 from the OS store, " +
                         std::to_string(tuvra::builtin_roots().size() + 1) +
                         " total after merging the bundled set";
  std::string text = TrustedRoot::log->text();
  std::size_t first = text.find(expected);
  ASSERT_NE(first, std::string::npos) << text;
  // A second match after the first one means the second connection rebuilt the configuration.
  EXPECT_EQ(text.find(expected, first + 1), std::string::npos) << "built twice:\n" << text;
  EXPECT_EQ(text.find("[tls] OS trust store:"), std::string::npos) << text;
}

TEST_F(SignalingTlsTest, TurnOverHttpsTrustsTheSameFile) {
  tuvra::test::TestBackend backend({TrustedRoot::ca->issue({"localhost"})});
  backend.route("POST", "/turn-credentials",
                {200, R"({"urls":["turns:t.example"],"username":"u","credential":"c","ttl":1})"});
  // Both calls to acquire_ice_servers read the backend address from this variable, so each setenv
  // redirects the next request.
  setenv("TUVRA_BACKEND_WS", backend.ws_url().c_str(), 1);
  auto outbound = std::make_shared<tuvra::OutboundSinkState>();
  auto unattended = std::make_shared<tuvra::UnattendedState>(tuvra::new_unattended_state());
  auto servers = rt::block_on(tuvra::acquire_ice_servers("1", outbound, unattended));
  ASSERT_TRUE(servers.has_value());
  EXPECT_EQ(servers->size(), 1u);

  // This certificate does not name "localhost", so the handshake fails. The result is an empty
  // server list rather than an error, and no request reaches the route.
  tuvra::test::TestBackend wrong_host({TrustedRoot::ca->issue({"other.example"})});
  wrong_host.route("POST", "/turn-credentials",
                   {200, R"({"urls":["turns:t"],"username":"u","credential":"c","ttl":1})"});
  setenv("TUVRA_BACKEND_WS", wrong_host.ws_url().c_str(), 1);
  servers = rt::block_on(tuvra::acquire_ice_servers("1", outbound, unattended));
  ASSERT_TRUE(servers.has_value());
  EXPECT_TRUE(servers->empty());
  EXPECT_TRUE(wrong_host.requests().empty());
}

}  // namespace
