/*
 * Checks turn_credentials_from_json against a table of bodies and the expansion of credentials
 * into ICE servers. Accepted inputs are an object with members in any order and unknown members
 * ignored, or a four-element array in field order; ttl must be a plain integer from 0 to
 * 4294967295. Each rejected body states a fragment that must occur in the error text.
 */
#include <gtest/gtest.h>

#include "session/turn_config.hpp"

namespace {

using tuvra::TurnCredentials;

struct Case {
  std::string body;
  std::optional<TurnCredentials> expected;
  // An empty fragment is found at position 0 of any text, so such a case only requires that
  // reading fails.
  std::string error;  // a part of the error text
};

TEST(TurnCredentialsReading, Table) {
  // The one expected value for the object, reordered-object and array spellings.
  const TurnCredentials two{{"turn:a:3478", "turns:b:5349"}, "u", "c", 3600};
  const Case cases[] = {
      {R"({"urls":["turn:a:3478","turns:b:5349"],"username":"u","credential":"c","ttl":3600})", two, ""},
      {R"( {"ttl":3600,"credential":"c","extra":{"x":[1]},"username":"u","urls":["turn:a:3478","turns:b:5349"]} )"
       "\n",
       two, ""},
      {R"([["turn:a:3478","turns:b:5349"],"u","c",3600])", two, ""},
      {R"({"urls":[],"username":"","credential":"","ttl":0})", TurnCredentials{{}, "", "", 0}, ""},
      {R"({"urls":[],"username":"","credential":"","ttl":4294967295})",
       TurnCredentials{{}, "", "", 4294967295u}, ""},
      {R"({"username":"u","credential":"c","ttl":1})", std::nullopt, "missing field `urls`"},
      {R"({"urls":[]})", std::nullopt, "missing field `username`"},
      {R"({"urls":[],"username":"u","credential":"c"})", std::nullopt, "missing field `ttl`"},
      {R"({"urls":[],"username":"u","credential":"c","ttl":4294967296})", std::nullopt, "ttl"},
      {R"({"urls":[],"username":"u","credential":"c","ttl":3600.5})", std::nullopt, "ttl"},
      {R"({"urls":[],"username":"u","credential":"c","ttl":36e2})", std::nullopt, "ttl"},
      {R"({"urls":[],"username":"u","credential":"c","ttl":-1})", std::nullopt, "ttl"},
      {R"({"urls":"turn:a","username":"u","credential":"c","ttl":1})", std::nullopt, "urls"},
      {R"({"urls":[1],"username":"u","credential":"c","ttl":1})", std::nullopt, "urls"},
      {R"({"urls":[],"username":null,"credential":"c","ttl":1})", std::nullopt, "username"},
      {R"({"urls":[],"username":"u","credential":"c","ttl":1,"ttl":2})", std::nullopt, "duplicate"},
      {R"({"urls":[],"username":"u","credential":"c","ttl":1} x)", std::nullopt, ""},
      {R"([[],"u","c"])", std::nullopt, "invalid length 3, expected struct TurnCredentials with 4 elements"},
      {R"([[],"u","c",1,2])", std::nullopt,
       "invalid length 5, expected struct TurnCredentials with 4 elements"},
      {R"("turn")", std::nullopt, "expected struct TurnCredentials"},
      {"", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto read = tuvra::turn_credentials_from_json(c.body);
    if (c.expected) {
      ASSERT_TRUE(read.has_value()) << c.body << ": " << read.error();
      EXPECT_EQ(*read, *c.expected) << c.body;
    } else {
      ASSERT_FALSE(read.has_value()) << c.body;
      // Matched as a substring, so error wording around the fragment may change.
      EXPECT_NE(read.error().find(c.error), std::string::npos) << c.body << " gave " << read.error();
    }
  }
}

// Each URL becomes its own server with the shared username and credential; no credentials or an
// empty URL list give no servers.
TEST(TurnCredentialsReading, IceServersOnePerUrl) {
  EXPECT_TRUE(tuvra::ice_servers_from_turn(std::nullopt).empty());
  EXPECT_TRUE(tuvra::ice_servers_from_turn(TurnCredentials{{}, "u", "c", 1}).empty());
  auto servers = tuvra::ice_servers_from_turn(TurnCredentials{{"turn:a", "turn:b"}, "u", "c", 1});
  ASSERT_EQ(servers.size(), 2u);
  EXPECT_EQ(servers[0], (tuvra::IceServer{{"turn:a"}, "u", "c"}));
  EXPECT_EQ(servers[1], (tuvra::IceServer{{"turn:b"}, "u", "c"}));
}

}  // namespace
