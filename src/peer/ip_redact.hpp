// Masks IP addresses in text bound for the diagnostic log, so candidates,
// ICE server URLs and discovered addresses never appear there in full, while
// every other byte of the text stays as it was. Also the strict address parser
// that decides what counts as an address. Stateless; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tuvra {

struct IpAddress {
  bool v6 = false;
  // IPv4 in the first four bytes; IPv6 in all sixteen, network order.
  std::array<std::uint8_t, 16> bytes{};

  static IpAddress v4_of(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    return IpAddress{false, {a, b, c, d}};
  }
  std::uint16_t group(int i) const {
    return static_cast<std::uint16_t>((bytes[2 * i] << 8) | bytes[2 * i + 1]);
  }
  bool operator==(const IpAddress&) const = default;
};

// Exactly one standard textual form, nothing around it: dotted decimal with
// four parts 0..255 and no leading zeros, or RFC 4291 section 2.2 text (one
// "::" at most, optional dotted IPv4 tail). No brackets, zone or port.
std::optional<IpAddress> parse_ip(std::string_view text);
// Standard text form: dotted decimal, or RFC 5952 for IPv6.
std::string ip_to_string(const IpAddress& ip);

// "192.xxx" / "2001:db8:xxx".
std::string redact_ip(const IpAddress& ip);
// One space-free piece: an address, an address with a port, or a URL whose
// host is an address, masked; anything else unchanged.
std::string redact_token(std::string_view token);
// The whole text, split and joined at single spaces, each piece through redact_token.
std::string redact(std::string_view text);
std::vector<std::string> redact_all(const std::vector<std::string>& texts);

}  // namespace tuvra
