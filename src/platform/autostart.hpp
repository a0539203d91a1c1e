// Starting the program at the user's log-on: an XDG autostart entry
// $XDG_CONFIG_HOME/autostart/<identifier>.desktop whose Exec line runs the
// program's own executable with no arguments. The entry counts as enabled as
// the session sees it: not when it is hidden or switched off.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace tuvra::platform {

class Autostart {
 public:
  virtual ~Autostart() = default;
  virtual std::expected<void, std::string> enable() = 0;
  // Succeeds also when autostart is off already.
  virtual std::expected<void, std::string> disable() = 0;
  virtual std::expected<bool, std::string> is_enabled() = 0;
};

class XdgAutostart final : public Autostart {
 public:
  using Folder = std::function<std::expected<std::filesystem::path, std::string>()>;
  // config_home defaults to platform::config_home.
  XdgAutostart(std::filesystem::path executable, std::string entry_name, Folder config_home = {});

  std::expected<void, std::string> enable() override;
  std::expected<void, std::string> disable() override;
  std::expected<bool, std::string> is_enabled() override;

  std::expected<std::filesystem::path, std::string> entry_path() const;

 private:
  std::filesystem::path executable_;
  std::string entry_name_;
  Folder config_home_;
};

// One Exec argument quoted per the Desktop Entry rules (quotes, the escapes
// inside them, "%%" for "%", then the string-value escape of backslashes).
// Fails for text that an Exec line cannot carry (control characters, not UTF-8).
std::expected<std::string, std::string> desktop_exec_argument(std::string_view argument);

// The executable behind a process's exe link (/proc/PID/exe). When the
// running file was replaced since it started, the file now at its path; when
// it was removed, an error: never the link's "<path> (deleted)" text.
std::expected<std::filesystem::path, std::string> executable_behind(const std::filesystem::path& exe_link);
// The running program's executable (/proc/self/exe).
std::expected<std::filesystem::path, std::string> current_executable();

}  // namespace tuvra::platform
