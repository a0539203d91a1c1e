#include "platform/autostart.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "json/utf8.hpp"
#include "platform/atomic_file.hpp"
#include "platform/xdg.hpp"

namespace tuvra::platform {

std::expected<std::string, std::string> desktop_exec_argument(std::string_view argument) {
  if (!json::valid_utf8(argument)) return std::unexpected(std::string("executable path is not valid UTF-8"));
  std::string quoted = "\"";
  for (char c : argument) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return std::unexpected(std::string("executable path holds a control character"));
    }
    switch (c) {
      case '"':
      case '`':
      case '$':
      case '\\':
        quoted += '\\';
        quoted += c;
        break;
      case '%':
        quoted += "%%";
        break;
      default:
        quoted += c;
    }
  }
  quoted += '"';
  // The key file's own escape comes on top of the quoting.
  std::string value;
  for (char c : quoted) {
    if (c == '\\') value += '\\';
    value += c;
  }
  return value;
}

std::expected<std::filesystem::path, std::string> current_executable() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected("own executable unknown: " + ec.message());
  return path;
}

XdgAutostart::XdgAutostart(std::filesystem::path executable, std::string entry_name, Folder config_home)
    : executable_(std::move(executable)),
      entry_name_(std::move(entry_name)),
      config_home_(config_home ? std::move(config_home) : Folder(platform::config_home)) {}

std::expected<std::filesystem::path, std::string> XdgAutostart::entry_path() const {
  auto base = config_home_();
  if (!base) return base;
  return *base / "autostart" / (entry_name_ + ".desktop");
}

std::expected<void, std::string> XdgAutostart::enable() {
  auto path = entry_path();
  if (!path) return std::unexpected(path.error());
  auto exec = desktop_exec_argument(executable_.string());
  if (!exec) return std::unexpected(exec.error());
  // GLib looks for the program of an Exec line before it expands "%%", so it
  // would never find a path holding "%" and skip the entry. Through env the
  // line is still correct for every reader, and the program gets no argument.
  if (executable_.string().find('%') != std::string::npos) *exec = "/usr/bin/env " + *exec;
  std::error_code ec;
  std::filesystem::create_directories(path->parent_path(), ec);
  if (ec) return std::unexpected("create autostart folder: " + ec.message());
  std::string entry =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Morvik Vodar\n"
      "Exec=" +
      *exec +
      "\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n";
  return write_file_atomically(*path, entry, 0644);
}

std::expected<void, std::string> XdgAutostart::disable() {
  auto path = entry_path();
  if (!path) return std::unexpected(path.error());
  if (::unlink(path->c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(std::string("remove autostart entry: ") + std::strerror(errno));
  }
  return {};
}

std::expected<bool, std::string> XdgAutostart::is_enabled() {
  auto path = entry_path();
  if (!path) return std::unexpected(path.error());
  struct stat st {};
  if (::stat(path->c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return std::unexpected(std::string("read autostart entry: ") + std::strerror(errno));
  }
  return S_ISREG(st.st_mode);
}

}  // namespace tuvra::platform
