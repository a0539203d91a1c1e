// The application context: the program's fixed description of itself (the
// one window, its page, the embedded files and the window icon), built once at
// start-up before the shell.
#pragma once

#include <expected>
#include <string>

#include "shell/embedded.hpp"

namespace tuvra::shell {

struct WindowConfig {
  std::string label = "main";
  std::string title = "Morvik Vodar — Varo Holding";
  int width = 540;  // inner size, logical pixels
  int height = 660;
  int min_width = 480;
  int min_height = 600;
  std::string page = "/index.html";
};

struct AppContext {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string package_name;
  WindowConfig window;
  EmbeddedTable page_files;
  std::string window_icon_rgba;  // 32 x 32, 8-bit RGBA, 4,096 bytes
  std::string tray_png;          // 32 x 32 RGBA PNG
};

inline constexpr int kIconSide = 32;

std::expected<AppContext, std::string> generate_context();

}  // namespace tuvra::shell
