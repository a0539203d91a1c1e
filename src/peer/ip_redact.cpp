/*
 * Parses IP address text strictly into IpAddress bytes, writes it back in standard form and masks
 * addresses in log text. redact splits a text at single spaces and sends each piece through
 * redact_token. That function tries, in order, the whole piece as an address, an address before
 * the first colon, and a URL whose host is an address; a piece that fits none comes back byte for
 * byte.
 */
#include "peer/ip_redact.hpp"

#include <fmt/format.h>

namespace tuvra {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::array<std::uint8_t, 4>> parse_v4(std::string_view text) {
  std::array<std::uint8_t, 4> out{};
  std::size_t pos = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (pos >= text.size() || text[pos] != '.') return std::nullopt;
      ++pos;
    }
    std::size_t start = pos;
    unsigned value = 0;
    // At most three digits are read per part, so in "1234" a digit sits where a dot or the end
    // must come, and the text fails.
    while (pos < text.size() && is_digit(text[pos]) && pos - start < 3) {
      value = value * 10 + static_cast<unsigned>(text[pos] - '0');
      ++pos;
    }
    std::size_t len = pos - start;
    if (len == 0 || value > 255) return std::nullopt;
    // Leading zeros are refused: "01" fails, while "0" alone passes.
    if (len > 1 && text[start] == '0') return std::nullopt;
    out[part] = static_cast<std::uint8_t>(value);
  }
  if (pos != text.size()) return std::nullopt;
  return out;
}

// Pieces of one side of "::" (or of the whole address); appends 16-bit groups.
// `last_side` allows an IPv4 tail as the final piece.
bool parse_v6_side(std::string_view side, bool last_side, std::vector<std::uint16_t>& groups) {
  if (side.empty()) return true;
  std::size_t pos = 0;
  for (;;) {
    std::size_t colon = side.find(':', pos);
    std::string_view piece =
        side.substr(pos, colon == std::string_view::npos ? std::string_view::npos : colon - pos);
    bool final_piece = colon == std::string_view::npos;
    // An empty piece comes from a leading, trailing or doubled colon within one side, and each of
    // these fails.
    if (piece.empty()) return false;
    if (final_piece && last_side && piece.find('.') != std::string_view::npos) {
      auto v4 = parse_v4(piece);
      if (!v4) return false;
      groups.push_back(static_cast<std::uint16_t>(((*v4)[0] << 8) | (*v4)[1]));
      groups.push_back(static_cast<std::uint16_t>(((*v4)[2] << 8) | (*v4)[3]));
    } else {
      if (piece.size() > 4) return false;
      unsigned value = 0;
      for (char c : piece) {
        int h = hex_value(c);
        if (h < 0) return false;
        value = value * 16 + static_cast<unsigned>(h);
      }
      groups.push_back(static_cast<std::uint16_t>(value));
    }
    if (groups.size() > 8) return false;
    if (final_piece) return true;
    pos = colon + 1;
  }
}

std::optional<std::array<std::uint8_t, 16>> parse_v6(std::string_view text) {
  std::size_t gap = text.find("::");
  std::vector<std::uint16_t> head, tail;
  if (gap == std::string_view::npos) {
    // Without "::" the text must hold exactly eight groups.
    if (!parse_v6_side(text, true, head) || head.size() != 8) return std::nullopt;
  } else {
    // A second "::" is refused. ":::" fails here too, since a second match starts one byte on.
    if (text.find("::", gap + 1) != std::string_view::npos) return std::nullopt;
    if (!parse_v6_side(text.substr(0, gap), false, head)) return std::nullopt;
    if (!parse_v6_side(text.substr(gap + 2), true, tail)) return std::nullopt;
    // "::" stands for at least one zero group.
    if (head.size() + tail.size() > 7) return std::nullopt;
  }
  std::array<std::uint8_t, 16> out{};
  auto put = [&](std::size_t index, std::uint16_t g) {
    out[2 * index] = static_cast<std::uint8_t>(g >> 8);
    out[2 * index + 1] = static_cast<std::uint8_t>(g & 0xff);
  };
  for (std::size_t i = 0; i < head.size(); ++i) put(i, head[i]);
  // The tail is right-aligned. "2001:db8::1" puts 2001 and db8 at groups 0 and 1, 1 at group 7,
  // and zeros between.
  for (std::size_t i = 0; i < tail.size(); ++i) put(8 - tail.size() + i, tail[i]);
  return out;
}

}  // namespace

std::optional<IpAddress> parse_ip(std::string_view text) {
  if (auto v4 = parse_v4(text)) {
    IpAddress ip;
    std::copy(v4->begin(), v4->end(), ip.bytes.begin());
    return ip;
  }
  if (auto v6 = parse_v6(text)) return IpAddress{true, *v6};
  return std::nullopt;
}

std::string ip_to_string(const IpAddress& ip) {
  if (!ip.v6) return fmt::format("{}.{}.{}.{}", ip.bytes[0], ip.bytes[1], ip.bytes[2], ip.bytes[3]);
  bool mapped = true;
  for (int i = 0; i < 5; ++i) mapped = mapped && ip.group(i) == 0;
  if (mapped && ip.group(5) == 0xffff) {
    return fmt::format("::ffff:{}.{}.{}.{}", ip.bytes[12], ip.bytes[13], ip.bytes[14], ip.bytes[15]);
  }
  // RFC 5952: the longest run of two or more zero groups (the first of equal
  // runs) becomes "::".
  int best_start = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (ip.group(i) != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && ip.group(j) == 0) ++j;
    // Only a strictly longer run replaces the best, so the first of equal runs wins:
    // 2001:db8:0:0:1:0:0:1 becomes 2001:db8::1:0:0:1. A lone zero group stays "0".
    if (j - i > best_len && j - i >= 2) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best_start) {
      out += "::";
      // Skips the rest of the run; the loop's own increment then moves past its last group.
      i += best_len - 1;
      continue;
    }
    // No colon is added after "::", which already ends in one. Groups are written in lower-case
    // hex without leading zeros.
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", ip.group(i));
  }
  return out;
}

std::string redact_ip(const IpAddress& ip) {
  if (!ip.v6) return fmt::format("{}.xxx", ip.bytes[0]);
  return fmt::format("{:x}:{:x}:xxx", ip.group(0), ip.group(1));
}

std::string redact_token(std::string_view token) {
  // The whole-token check comes first, because an IPv6 address holds colons that the split below
  // would cut.
  if (auto ip = parse_ip(token)) return redact_ip(*ip);
  std::size_t colon = token.find(':');
  if (colon == std::string_view::npos) return std::string(token);
  std::string_view head = token.substr(0, colon);
  std::string_view rest = token.substr(colon + 1);
  if (auto ip = parse_ip(head)) return redact_ip(*ip) + ":" + std::string(rest);

  // URL-like: head is the scheme.
  std::string_view separator;
  if (rest.starts_with("//")) {
    separator = "//";
    rest.remove_prefix(2);
  }
  std::size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  if (authority.empty()) return std::string(token);

  std::string_view host, port_part;
  // Example: "turn:[2001:db8::1]:3478?x" gives host 2001:db8::1 and port part ":3478", and comes
  // out as "turn:[2001:db8:xxx]:3478?x". Unbracketed, the port part keeps its colon.
  bool bracketed = authority.front() == '[';
  if (bracketed) {
    std::size_t close = authority.find(']', 1);
    if (close == std::string_view::npos) return std::string(token);
    host = authority.substr(1, close - 1);
    port_part = authority.substr(close + 1);
  } else {
    std::size_t last = authority.rfind(':');
    host = authority.substr(0, last);
    port_part = last == std::string_view::npos ? std::string_view{} : authority.substr(last);
  }
  auto ip = parse_ip(host);
  // A host that is a name, not an address, leaves the token unchanged.
  if (!ip) return std::string(token);
  std::string masked = redact_ip(*ip);
  if (bracketed) masked = "[" + masked + "]";
  return fmt::format("{}:{}{}{}{}", head, separator, masked, port_part, tail);
}

std::string redact(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  for (;;) {
    // Two spaces in a row give an empty piece, which comes back empty, so every space is kept.
    std::size_t space = text.find(' ', pos);
    out += redact_token(
        text.substr(pos, space == std::string_view::npos ? std::string_view::npos : space - pos));
    if (space == std::string_view::npos) break;
    out += ' ';
    pos = space + 1;
  }
  return out;
}

std::vector<std::string> redact_all(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  out.reserve(texts.size());
  for (const auto& t : texts) out.push_back(redact(t));
  return out;
}

}  // namespace tuvra
