// The screen helper's entry: agent mode when any argument (the program path
// included) is exactly "--agent", the service otherwise. Every path ends
// with exit code 0.
#pragma once

#include <span>
#include <string_view>

namespace tuvra::helper {

inline constexpr std::string_view kAgentSwitch = "--agent";
inline constexpr std::string_view kServiceStartFailed = "Morvik Vodar Yardımcı hizmeti başlatılamadı: ";

bool agent_mode(std::span<const char* const> args);

int helper_main(int argc, const char* const* argv);

}  // namespace tuvra::helper
