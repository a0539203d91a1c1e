/*
 * Reads the active monitors from the X11 platform layer and converts them into MonitorInfo,
 * numbering each by its position in that list. list_monitors substitutes a single 1920 × 1080
 * entry on any failure, and monitors_to_json renders the list for the page.
 */
#include "media/monitors.hpp"

#include <fmt/format.h>

namespace tuvra {

MonitorInfo monitor_info_from(const MonitorHandle& handle, std::uint32_t index) {
  return MonitorInfo{handle.name, index, handle.x, handle.y, handle.width, handle.height};
}

std::expected<std::vector<MonitorInfo>, std::string> enumerate_monitors() {
  auto handles = platform::x11_active_monitors();
  if (!handles) return std::unexpected(handles.error());
  // An empty list counts as a failure, so callers never receive zero monitors and list_monitors
  // falls back.
  if (handles->empty()) return std::unexpected(std::string(kNoMonitorsEnumerated));
  std::vector<MonitorInfo> out;
  out.reserve(handles->size());
  for (std::size_t i = 0; i < handles->size(); ++i) {
    out.push_back(monitor_info_from((*handles)[i], static_cast<std::uint32_t>(i)));
  }
  return out;
}

std::vector<MonitorInfo> list_monitors() {
  auto monitors = enumerate_monitors();
  if (monitors) return std::move(*monitors);
  return {MonitorInfo{std::string(kFallbackMonitorName), 0, 0, 0, 1920, 1080}};
}

std::expected<MonitorHandle, std::string> monitor_by_index(std::uint32_t index) {
  auto handles = platform::x11_active_monitors();
  if (!handles) return std::unexpected(handles.error());
  // The index is a position in a freshly read list, so it matches an id from an earlier
  // enumeration only while the server's order is unchanged.
  if (index >= handles->size()) return std::unexpected(fmt::format("monitor index {} not found", index));
  return std::move((*handles)[index]);
}

json::OrderedJson monitors_to_json(const std::vector<MonitorInfo>& monitors) {
  json::OrderedJson list = json::OrderedJson::array();
  for (const auto& m : monitors) {
    json::OrderedJson entry = json::OrderedJson::object();
    entry["id"] = m.index;
    entry["title"] = m.name;
    entry["x"] = m.x;
    entry["y"] = m.y;
    entry["width"] = m.width;
    entry["height"] = m.height;
    list.push_back(std::move(entry));
  }
  return list;
}

bool capture_backend_uses_portal() { return false; }

}  // namespace tuvra
