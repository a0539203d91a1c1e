// TURN credentials as the backend gives them, over HTTPS or over the
// unattended backend connection.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "json/strict.hpp"

namespace tuvra {

struct TurnCredentials {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;
  std::uint32_t ttl = 0;
  bool operator==(const TurnCredentials&) const = default;
};

// An object of the four members in any order (others skipped), or an array of
// exactly those four values. Errors name the member or the expected shape.
std::expected<TurnCredentials, std::string> deserialize_turn_credentials(const json::Json& value);
// The whole text is one TurnCredentials value, with optional white space around it.
std::expected<TurnCredentials, std::string> turn_credentials_from_json(std::string_view text);

}  // namespace tuvra
