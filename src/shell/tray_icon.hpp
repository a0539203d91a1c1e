// The tray icon "tuvra-tray" with its two-item menu. Where a StatusNotifier
// host runs on the session bus the icon is an application indicator (whose
// host opens the menu on any click; a middle click shows the window);
// elsewhere it is an X11 system-tray icon, where a released left click shows
// the window and a right click opens the menu.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "shell/app.hpp"

namespace tuvra::shell {

class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
};

// Fails with "tray icon decode: <message>" when png is not a picture.
std::expected<std::unique_ptr<TrayIcon>, std::string> build_tray_icon(App app, std::string_view png,
                                                                      std::string_view identifier);

}  // namespace tuvra::shell
