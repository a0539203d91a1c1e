// The tray icon "tuvra-tray" with its two-item menu. Where a StatusNotifier
// host runs on the session bus the icon is an application indicator (whose
// host opens the menu on any click; a middle click shows the window);
// elsewhere it is an X11 system-tray icon, where a released left click shows
// the window and a right click opens the menu. The bus is asked without
// waiting: the icon appears once it has answered, and whether the host is
// still there is kept from the bus's news, so no question to the bus ever
// holds up the main thread.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/app_handle.hpp"

namespace tuvra::shell {

class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  // True while the person can see the icon: a StatusNotifier host is
  // registered for the indicator, or a system tray has embedded the X11 icon.
  // False before the bus has answered. Never waits.
  virtual bool shown() const = 0;
};

// Fails with "tray icon decode: <message>" when png is not a picture.
// unseen is called on the main thread when a system tray that showed the
// X11 icon goes away (its panel ended), so a hidden window can come back.
std::expected<std::unique_ptr<TrayIcon>, std::string> build_tray_icon(App app, std::string_view png,
                                                                      std::string_view identifier,
                                                                      std::function<void()> unseen = {});

}  // namespace tuvra::shell
