/*
 * Turns a parsed JSON value, or JSON text, into TurnCredentials. Two shapes are accepted: an
 * object keyed by the four member names, or a four-element array in the order urls, username,
 * credential, ttl. Both shapes go through read_member, which picks the reader by the member's
 * index in kMembers and appends the member name to any error. For an object, present members are
 * read first in kMembers order and presence is checked only afterwards, so a wrongly typed member
 * is reported before a missing one.
 */
#include "net/turn_credentials.hpp"

#include <fmt/format.h>

#include <array>

namespace tuvra {
namespace {

// The order here sets both the array positions and the index that read_member switches on.
constexpr std::array<std::string_view, 4> kMembers = {"urls", "username", "credential", "ttl"};

std::string member_error(std::string_view member, const std::string& message) {
  // Example: a `ttl` that as_u32 refuses gives that cause followed by " for field `ttl`".
  return fmt::format("{} for field `{}`", message, member);
}

std::expected<std::vector<std::string>, std::string> read_urls(const json::Json& v) {
  if (!v.is_array())
    return std::unexpected(fmt::format("invalid type: {}, expected a sequence", json::kind_of(v)));
  std::vector<std::string> urls;
  urls.reserve(v.size());
  for (const auto& item : v) {
    auto url = json::as_string(item);
    // The first element that is not a string fails the whole list, and its cause carries no
    // position.
    if (!url) return std::unexpected(url.error().message());
    urls.push_back(std::move(*url));
  }
  return urls;
}

// Reads one member into the credentials; index follows kMembers.
std::expected<void, std::string> read_member(std::size_t index, const json::Json& v, TurnCredentials& out) {
  switch (index) {
    case 0: {
      auto urls = read_urls(v);
      if (!urls) return std::unexpected(member_error(kMembers[0], urls.error()));
      out.urls = std::move(*urls);
      return {};
    }
    case 1:
    case 2: {
      auto text = json::as_string(v);
      if (!text) return std::unexpected(member_error(kMembers[index], text.error().message()));
      (index == 1 ? out.username : out.credential) = std::move(*text);
      return {};
    }
    // Index 3 lands here as ttl; the callers only pass 0 to 3.
    default: {
      auto ttl = json::as_u32(v);
      if (!ttl) return std::unexpected(member_error(kMembers[3], ttl.error().message()));
      out.ttl = *ttl;
      return {};
    }
  }
}

}  // namespace

std::expected<TurnCredentials, std::string> deserialize_turn_credentials(const json::Json& value) {
  TurnCredentials out;
  if (value.is_array()) {
    // The length is checked before any element is read, so a five-element array fails even when
    // its first four are valid.
    if (value.size() != kMembers.size()) {
      return std::unexpected(
          fmt::format("invalid length {}, expected struct TurnCredentials with 4 elements", value.size()));
    }
    for (std::size_t i = 0; i < kMembers.size(); ++i) {
      if (auto r = read_member(i, value[i], out); !r) return std::unexpected(r.error());
    }
    return out;
  }
  if (!value.is_object()) {
    return std::unexpected(
        fmt::format("invalid type: {}, expected struct TurnCredentials", json::kind_of(value)));
  }
  for (std::size_t i = 0; i < kMembers.size(); ++i) {
    auto it = value.find(kMembers[i]);
    // Absent members are skipped here and reported by the loop below, after every present one has
    // been read.
    if (it == value.end()) continue;
    if (auto r = read_member(i, *it, out); !r) return std::unexpected(r.error());
  }
  // Keys that are not in kMembers are never looked at.
  for (auto member : kMembers) {
    if (!value.contains(member)) return std::unexpected(fmt::format("missing field `{}`", member));
  }
  return out;
}

std::expected<TurnCredentials, std::string> turn_credentials_from_json(std::string_view text) {
  auto parsed = json::parse(text);
  // A parse failure's message is returned on its own, with no member name.
  if (!parsed) return std::unexpected(parsed.error().message());
  return deserialize_turn_credentials(*parsed);
}

}  // namespace tuvra
