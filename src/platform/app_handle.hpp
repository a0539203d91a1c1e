// The application handle that commands and tasks hold: page events, the main
// window, the data folder, the file dialog, the default-handler opener and the
// exit request. The shell implements it; tests use a recording fake.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "json/event_sink.hpp"
#include "json/strict.hpp"
#include "rt/runtime.hpp"

namespace tuvra {

class AppHandle : public EventSink {
 public:
  // Shows, unminimizes and focuses the window "main" (from any thread).
  virtual void show_main_window() = 0;
  // The per-user application data folder: $XDG_DATA_HOME/<identifier>.
  virtual std::expected<std::filesystem::path, std::string> app_data_dir() const = 0;
  // The native open-file dialog, run on the main thread; nullopt when closed without a choice.
  virtual rt::Task<std::optional<std::filesystem::path>> pick_file() = 0;
  // Opens a file with the system's default application, never through a shell.
  virtual std::expected<void, std::string> open_path(const std::string& path) = 0;
  // Ends the event loop with this exit code (from any thread).
  virtual void exit(int code) = 0;
};

using App = std::shared_ptr<AppHandle>;

}  // namespace tuvra
