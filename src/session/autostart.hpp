// The bodies of the three autostart commands. A failure of the autostart
// facility goes to the diagnostic log with the facility's own text; the page
// gets a fixed text instead.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "platform/autostart.hpp"

namespace tuvra {

inline constexpr std::string_view kAutostartEnableFailed = "Otomatik başlatma açılamadı.";
inline constexpr std::string_view kAutostartDisableFailed = "Otomatik başlatma kapatılamadı.";
inline constexpr std::string_view kAutostartQueryFailed = "Otomatik başlatma durumu okunamadı.";

std::expected<void, std::string> enable_autostart(platform::Autostart& facility);
std::expected<void, std::string> disable_autostart(platform::Autostart& facility);
std::expected<bool, std::string> is_autostart_enabled(platform::Autostart& facility);

// The same over the program's own facility: this executable, no arguments.
std::expected<void, std::string> enable_autostart();
std::expected<void, std::string> disable_autostart();
std::expected<bool, std::string> is_autostart_enabled();

}  // namespace tuvra
