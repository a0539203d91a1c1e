/*
 * Checks redact, which keeps only the leading part of each IP address found in a text and replaces
 * the rest with xxx, together with redact_all, parse_ip and ip_to_string. An IPv4 address keeps
 * its first octet and an IPv6 address its first two groups after normalizing. This holds for bare
 * addresses, host:port pairs, URLs with bracketed IPv6 hosts, and ICE candidate lines. Host names,
 * zoned or userinfo hosts, malformed forms and texts holding a line feed or tab come back
 * unchanged.
 */
#include "peer/ip_redact.hpp"

#include <gtest/gtest.h>

using tuvra::parse_ip;
using tuvra::redact;

namespace {

struct Case {
  const char* in;
  const char* out;
};

TEST(IpRedact, TextsAndTokens) {
  // IPv6 is normalized before it is cut, so two groups always show. fe80::1 becomes fe80:0:xxx,
  // ::1 and the mapped address both give 0:0:xxx, and upper-case, zero-padded groups become
  // 2001:db8. An octet with a leading zero or a value of 256 is not an address and stays.
  const Case cases[] = {
      {"", ""},
      {"   ", "   "},
      {"192.168.1.20", "192.xxx"},
      {"0.0.0.0", "0.xxx"},
      {"255.255.255.255", "255.xxx"},
      {"2001:db8::1", "2001:db8:xxx"},
      {"fe80::1", "fe80:0:xxx"},
      {"::1", "0:0:xxx"},
      {"::", "0:0:xxx"},
      {"::ffff:10.1.2.3", "0:0:xxx"},
      {"2001:0DB8:0000:0000:0000:0000:0000:0001", "2001:db8:xxx"},
      {"fe80::1%eth0", "fe80::1%eth0"},
      {"a  10.0.0.1", "a  10.xxx"},
      {" 10.0.0.1 ", " 10.xxx "},
      {"10.0.0.1\n10.0.0.2", "10.0.0.1\n10.0.0.2"},
      {"10.0.0.1\t", "10.0.0.1\t"},
      {"10.0.0.5:3478", "10.xxx:3478"},
      {"10.0.0.5:80/x", "10.xxx:80/x"},
      {"turn:203.0.113.9:3478?transport=udp", "turn:203.xxx:3478?transport=udp"},
      {"turns:203.0.113.9?transport=tcp", "turns:203.xxx?transport=tcp"},
      {"stun://[2001:db8::7]:19302/a", "stun://[2001:db8:xxx]:19302/a"},
      {"turn:[2001:db8::7]:3478", "turn:[2001:db8:xxx]:3478"},
      {"stun:stun.example.org:19302", "stun:stun.example.org:19302"},
      {"turn:relay.example.net:443", "turn:relay.example.net:443"},
      {"turn:user@10.0.0.1:3478", "turn:user@10.0.0.1:3478"},
      {"[2001:db8::1]:5678", "[2001:db8::1]:5678"},
      {"stun:///x", "stun:///x"},
      {"stun://[::1/x", "stun://[::1/x"},
      {"http://10.1.2.3#frag", "http://10.xxx#frag"},
      {"01.2.3.4", "01.2.3.4"},
      {"1.2.3", "1.2.3"},
      {"1.2.3.4.5", "1.2.3.4.5"},
      {"256.1.1.1", "256.1.1.1"},
      {"[10.0.0.1]", "[10.0.0.1]"},
      {"candidate:842163049 1 udp 1677729535 192.168.1.5 46154 typ srflx raddr 10.0.0.1 rport 46154",
       "candidate:842163049 1 udp 1677729535 192.xxx 46154 typ srflx raddr 10.xxx rport 46154"},
      {"candidate:1 1 UDP 2122252543 2a01:4f8:1:2::9 50000 typ host",
       "candidate:1 1 UDP 2122252543 2a01:4f8:xxx 50000 typ host"},
  };
  for (const auto& c : cases) {
    // The input is quoted in the message so that leading and trailing spaces show on failure.
    EXPECT_EQ(redact(c.in), c.out) << "input: '" << c.in << "'";
  }
}

TEST(IpRedact, RedactAllKeepsLengthAndOrder) {
  // Each element is redacted on its own and kept in place, so an empty list stays empty and
  // non-address elements pass through.
  EXPECT_TRUE(tuvra::redact_all({}).empty());
  std::vector<std::string> in{"turn:10.0.0.1:3478", "x", ""};
  std::vector<std::string> want{"turn:10.xxx:3478", "x", ""};
  EXPECT_EQ(tuvra::redact_all(in), want);
}

TEST(IpRedact, ParserAcceptsOnlyStandardForms) {
  // Valid forms include :: at either end or alone, eight full groups, and an IPv4 tail after six
  // groups; upper-case hex is accepted.
  const char* valid[] = {"1.2.3.4",
                         "0.0.0.0",
                         "::",
                         "::1",
                         "1::",
                         "1:2:3:4:5:6:7:8",
                         "1:2:3:4:5:6::8",
                         "::2:3:4:5:6:7:8",
                         "::ffff:1.2.3.4",
                         "1:2:3:4:5:6:1.2.3.4",
                         "ABCD::ef"};
  // Rejected forms include: a leading zero in an octet, surrounding spaces, and nine groups, or
  // seven without ::. So are two ::, a five-digit group, a zone, brackets and a non-hex digit. So
  // is an IPv4 tail that is misplaced, comes after seven groups or has a leading zero.
  const char* invalid[] = {
      "",        "1.2.3.04", "1.2.3.4 ", " 1.2.3.4",         "1:2:3:4:5:6:7:8:9",     "1:2:3:4:5:6:7",
      "1::2::3", ":::",      "12345::",  "1:2:3:4:5:6:7::8", "::1.2.3.4:5",           "fe80::1%lo",
      "[::1]",   "g::1",     ":1::",     "1.2.3.4::",        "1:2:3:4:5:6:7:1.2.3.4", "::01.2.3.4"};
  for (auto v : valid) EXPECT_TRUE(parse_ip(v).has_value()) << v;
  for (auto v : invalid) EXPECT_FALSE(parse_ip(v).has_value()) << v;
  auto mapped = parse_ip("::ffff:10.1.2.3");
  ASSERT_TRUE(mapped);
  EXPECT_EQ(mapped->group(5), 0xffff);
  EXPECT_EQ(mapped->bytes[12], 10);
  EXPECT_EQ(mapped->bytes[15], 3);
}

TEST(IpRedact, StandardTextForm) {
  // Printing lower-cases hex. Of two equal runs of zero groups only the first collapses, and
  // single zero groups stay as 0. A mapped address keeps its dotted tail.
  const Case cases[] = {{"8.8.4.4", "8.8.4.4"},
                        {"2001:DB8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
                        {"0:0:0:0:0:0:0:1", "::1"},
                        {"1:0:2:0:3:0:4:0", "1:0:2:0:3:0:4:0"},
                        {"::ffff:8.8.8.8", "::ffff:8.8.8.8"},
                        {"fe80::", "fe80::"}};
  for (const auto& c : cases) {
    auto ip = parse_ip(c.in);
    ASSERT_TRUE(ip) << c.in;
    EXPECT_EQ(tuvra::ip_to_string(*ip), c.out) << c.in;
  }
}

}  // namespace
