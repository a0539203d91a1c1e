// TURN credentials and the ICE servers built from them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tuvra {

struct TurnCredentials {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;
  std::uint32_t ttl = 0;
};

}  // namespace tuvra
