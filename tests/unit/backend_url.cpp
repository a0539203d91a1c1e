/*
 * Tests how the backend's WebSocket URL is chosen from TUVRA_BACKEND_WS and TUVRA_ALLOW_INSECURE,
 * how the HTTP base and sharer origin follow from it or from TUVRA_SHARER_ORIGIN, how URLs are
 * shortened for logs, and which bytes a header value may hold. The fixture's ScopedEnv members
 * clear the three variables for each test, and apply sets or unsets each one per case. Error texts
 * quote the rejected value with its control characters escaped.
 */
#include "net/backend_url.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "net/url.hpp"
#include "support/scoped_env.hpp"

namespace {

// Holds one case's three variables; an empty optional unsets a variable, while an empty string
// sets it to "".
struct Env {
  std::optional<std::string> backend, insecure, origin;
};

class BackendUrlTest : public ::testing::Test {
 protected:
  void apply(const Env& env) const {
    backend_.set(env.backend);
    insecure_.set(env.insecure);
    origin_.set(env.origin);
  }
  // Each test starts with none of the three set.
  tuvra::test::ScopedEnv backend_{"TUVRA_BACKEND_WS", std::nullopt};
  tuvra::test::ScopedEnv insecure_{"TUVRA_ALLOW_INSECURE", std::nullopt};
  tuvra::test::ScopedEnv origin_{"TUVRA_SHARER_ORIGIN", std::nullopt};
};

const std::string kBuiltin(tuvra::kBuiltinBackendWsUrl);
const std::string kBuiltinHost = kBuiltin.substr(6, kBuiltin.size() - 6 - 7);

std::string insecure_text(const std::string& quoted) {
  return "Unsicheres Backend-URL abgelehnt: " + quoted +
         ". Setze TUVRA_ALLOW_INSECURE=1 für lokale Entwicklungsumgebungen.";
}
std::string invalid_text(const std::string& quoted) {
  return "Ungültige Backend-URL " + quoted + ": erwartet wird eine WebSocket-URL (wss://…).";
}

TEST_F(BackendUrlTest, BuiltInAddress) {
  EXPECT_TRUE(kBuiltin.starts_with("wss://"));
  EXPECT_TRUE(kBuiltin.ends_with("/signal"));
  EXPECT_EQ(tuvra::backend_ws_url().value(), kBuiltin);
  EXPECT_EQ(tuvra::backend_http_url().value(), "https://" + kBuiltinHost);
  EXPECT_EQ(tuvra::sharer_origin(kBuiltin), "https://" + kBuiltinHost);
}

TEST_F(BackendUrlTest, EnvironmentRules) {
  struct Case {
    Env env;
    std::string expected;  // the URL, or the error text
    bool ok;
  };
  const Case cases[] = {
      {{"wss://b.example:8443/x?y", {}, {}}, "wss://b.example:8443/x?y", true},
      {{"", {}, {}}, invalid_text("\"\""), false},
      {{"WSS://b.example/signal", {}, {}}, invalid_text("\"WSS://b.example/signal\""), false},
      {{"Wss://b.example/signal", {}, {}}, invalid_text("\"Wss://b.example/signal\""), false},
      {{"ws://127.0.0.1:9/signal", "1", {}}, "ws://127.0.0.1:9/signal", true},
      {{"ws://127.0.0.1:9/signal", "true", {}}, insecure_text("\"ws://127.0.0.1:9/signal\""), false},
      {{"ws://127.0.0.1:9/signal", "1 ", {}}, insecure_text("\"ws://127.0.0.1:9/signal\""), false},
      {{"ws://127.0.0.1:9/signal", "01", {}}, insecure_text("\"ws://127.0.0.1:9/signal\""), false},
      {{"ws://127.0.0.1:9/signal", {}, {}}, insecure_text("\"ws://127.0.0.1:9/signal\""), false},
      {{"https://b.example", "1", {}}, invalid_text("\"https://b.example\""), false},
      {{"http://b.example", {}, {}}, invalid_text("\"http://b.example\""), false},
      {{"wss://", {}, {}}, "wss://", true},
      {{"x\"y\nz\\", {}, {}}, invalid_text("\"x\\\"y\\nz\\\\\""), false},
      {{"a\tb\rc", {}, {}}, invalid_text("\"a\\tb\\rc\""), false},
      {{std::string("a\x7f") + "b\x01" + "ü", {}, {}}, invalid_text("\"a\\u{7f}b\\u{1}ü\""), false},
      {{"\xff\xfe", {}, {}}, "ignored: not UTF-8", true},
  };
  for (const auto& c : cases) {
    apply(c.env);
    auto url = tuvra::backend_ws_url();
    // The non-UTF-8 value is ignored, so the built-in address is expected instead.
    std::string expected = c.expected == "ignored: not UTF-8" ? kBuiltin : c.expected;
    ASSERT_EQ(url.has_value(), c.ok) << *c.env.backend;
    EXPECT_EQ(c.ok ? *url : url.error(), expected) << *c.env.backend;
    auto http = tuvra::backend_http_url();
    // backend_http_url fails whenever the WebSocket URL does, and with the same text.
    EXPECT_EQ(http.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(http.error(), url.error());
    }
  }
}

TEST_F(BackendUrlTest, OriginDerivation) {
  struct Case {
    const char* url;
    const char* origin;
  };
  const Case cases[] = {
      {"wss://b.example:8443/signal?x=1", "https://b.example:8443"},
      {"wss://b.example", "https://b.example"},
      {"wss://b.example?q#f", "https://b.example?q#f"},
      {"wss://user:pw@b.example/x", "https://user:pw@b.example"},
      {"wss://", "https://"},
      {"ws://127.0.0.1:9/signal", "http://127.0.0.1:9"},
      {"https://b.example/x", "http://localhost:8080"},
      {"WSS://b.example/x", "http://localhost:8080"},
      {"", "http://localhost:8080"},
  };
  for (const auto& c : cases) EXPECT_EQ(tuvra::origin_from_ws_url(c.url), c.origin) << c.url;
}

TEST_F(BackendUrlTest, OriginOverrideChangesOriginButNotHttpBase) {
  // An override set to the empty string is used as it is, and the HTTP base still comes from the
  // backend URL rather than the override.
  apply({"wss://b.example/signal", {}, ""});
  EXPECT_EQ(tuvra::sharer_origin("wss://b.example/signal"), "");
  EXPECT_EQ(tuvra::backend_http_url().value(), "https://b.example");
  apply({"wss://b.example/signal", {}, "https://page.example"});
  EXPECT_EQ(tuvra::sharer_origin("wss://b.example/signal"), "https://page.example");
  EXPECT_EQ(tuvra::backend_http_url().value(), "https://b.example");
}

TEST_F(BackendUrlTest, LogFormOfUrlsDropsUserInformation) {
  EXPECT_EQ(tuvra::net::url_for_log("https://user:pw@b.example:1/x@y"), "https://b.example:1/x@y");
  EXPECT_EQ(tuvra::net::url_for_log("https://b.example/turn-credentials"),
            "https://b.example/turn-credentials");
  EXPECT_EQ(tuvra::net::url_for_log("wss://a@b@c.example"), "wss://c.example");
  EXPECT_EQ(tuvra::net::url_for_log("no scheme@host"), "no scheme@host");
}

TEST_F(BackendUrlTest, HeaderValueBytes) {
  // Tab, space, printable ASCII and bytes above 0x7F pass; CR, LF, NUL and DEL fail.
  EXPECT_TRUE(tuvra::net::valid_header_value(""));
  EXPECT_TRUE(tuvra::net::valid_header_value("a\tb ~"));
  EXPECT_TRUE(tuvra::net::valid_header_value("https://bücher.example"));
  EXPECT_FALSE(tuvra::net::valid_header_value("a\nb"));
  EXPECT_FALSE(tuvra::net::valid_header_value("a\rb"));
  EXPECT_FALSE(tuvra::net::valid_header_value(std::string("a\0b", 3)));
  EXPECT_FALSE(tuvra::net::valid_header_value("a\x7f"));
}

}  // namespace
