#include "platform/autostart.hpp"

#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>

#include "json/utf8.hpp"
#include "platform/atomic_file.hpp"
#include "platform/xdg.hpp"

namespace tuvra::platform {

namespace {
constexpr std::string_view kDeletedSuffix = " (deleted)";
constexpr const char* kGnomeEnabledKey = "X-GNOME-Autostart-enabled";
}  // namespace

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

std::expected<std::filesystem::path, std::string> executable_behind(const std::filesystem::path& exe_link) {
  std::error_code ec;
  auto path = std::filesystem::read_symlink(exe_link, ec);
  if (ec) return std::unexpected("own executable unknown: " + ec.message());
  // The link itself leads to the running file even after it was unlinked;
  // its text then ends in " (deleted)", a name no file has.
  struct stat running {
  }, named{};
  if (::stat(exe_link.c_str(), &running) != 0) {
    return std::unexpected(std::string("own executable unknown: ") + std::strerror(errno));
  }
  if (::stat(path.c_str(), &named) == 0 && named.st_dev == running.st_dev && named.st_ino == running.st_ino) {
    return path;
  }
  std::string text = path.string();
  if (!text.ends_with(kDeletedSuffix)) return path;
  // Rebuilt or upgraded in place: the program's path now holds its new file.
  std::filesystem::path replaced = text.substr(0, text.size() - kDeletedSuffix.size());
  if (::stat(replaced.c_str(), &named) == 0 && S_ISREG(named.st_mode) &&
      ::access(replaced.c_str(), X_OK) == 0) {
    return replaced;
  }
  return std::unexpected("own executable was removed: " + replaced.string());
}

std::expected<std::filesystem::path, std::string> current_executable() {
  return executable_behind("/proc/self/exe");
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
  if (executable_.string().ends_with(kDeletedSuffix) && !std::filesystem::is_regular_file(executable_)) {
    return std::unexpected("executable path names a removed file: " + executable_.string());
  }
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
  // Read as the session reads it: an entry that is hidden, switched off by
  // the desktop's start-up settings, or no desktop entry at all starts nothing.
  std::unique_ptr<GKeyFile, decltype(&g_key_file_free)> entry(g_key_file_new(), g_key_file_free);
  GError* error = nullptr;
  if (!g_key_file_load_from_file(entry.get(), path->c_str(), G_KEY_FILE_NONE, &error)) {
    bool absent = error->domain == G_KEY_FILE_ERROR ||
                  (error->domain == G_FILE_ERROR &&
                   (error->code == G_FILE_ERROR_NOENT || error->code == G_FILE_ERROR_NOTDIR ||
                    error->code == G_FILE_ERROR_ISDIR));
    std::string message = error->message;
    g_error_free(error);
    if (absent) return false;
    return std::unexpected("read autostart entry: " + message);
  }
  const char* group = G_KEY_FILE_DESKTOP_GROUP;
  if (!g_key_file_has_group(entry.get(), group)) return false;
  // A value that is no boolean counts as false, as GLib's readers take it.
  bool hidden = g_key_file_get_boolean(entry.get(), group, G_KEY_FILE_DESKTOP_KEY_HIDDEN, nullptr);
  bool switched_on = !g_key_file_has_key(entry.get(), group, kGnomeEnabledKey, nullptr) ||
                     g_key_file_get_boolean(entry.get(), group, kGnomeEnabledKey, nullptr);
  return !hidden && switched_on;
}

}  // namespace tuvra::platform
