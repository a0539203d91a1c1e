// Monitors of the desktop. The list is read afresh on every call: ids follow
// the server's order and can change between calls.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "json/strict.hpp"
#include "platform/x11_screen.hpp"

namespace tuvra {

struct MonitorInfo {
  std::string name;
  std::uint32_t index = 0;  // the monitor id of the commands
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const MonitorInfo&) const = default;
};

// What the capture workers need to find a monitor again.
using MonitorHandle = platform::ScreenMonitor;

inline constexpr std::string_view kNoMonitorsEnumerated = "no monitors enumerated";
inline constexpr std::string_view kFallbackMonitorName = "Primary Display";

std::expected<std::vector<MonitorInfo>, std::string> enumerate_monitors();
MonitorInfo monitor_info_from(const MonitorHandle& handle, std::uint32_t index);
// Never fails: without monitors it answers the one fallback entry
// ("Primary Display", 0, 0, 0, 1920, 1080).
std::vector<MonitorInfo> list_monitors();
// "monitor index {} not found" when index is past the end.
std::expected<MonitorHandle, std::string> monitor_by_index(std::uint32_t index);

// The page's form: [{"id","title","x","y","width","height"}, ...] in that key order.
json::OrderedJson monitors_to_json(const std::vector<MonitorInfo>& monitors);

// The page asks whether the system picks the monitor; here it never does.
bool capture_backend_uses_portal();

}  // namespace tuvra
