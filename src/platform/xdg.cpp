/*
 * Resolves per-user folders: the home folder from $HOME or the password database, the base
 * directories from their variables with a fallback under home, and the download folder from
 * user-dirs.dirs under the config base. Each function returns an error text instead of a path when
 * it finds neither an absolute variable nor a home folder. Nothing here creates a folder.
 */
#include "platform/xdg.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string_view>

namespace tuvra::platform {

namespace {

std::expected<std::filesystem::path, std::string> home_folder() {
  const char* env = std::getenv("HOME");
  if (env && env[0] == '/') return std::filesystem::path(env);
  // Used only when $HOME is unset or relative; a relative password-database entry is rejected too.
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && pw->pw_dir[0] == '/') {
    return std::filesystem::path(pw->pw_dir);
  }
  return std::unexpected(std::string("no home folder"));
}

// Relative values are ignored, as the base directory rules demand.
std::expected<std::filesystem::path, std::string> base_dir(const char* variable, const char* fallback) {
  const char* env = std::getenv(variable);
  if (env && env[0] == '/') return std::filesystem::path(env);
  auto h = home_folder();
  if (!h) return h;
  return *h / fallback;
}

// One line of user-dirs.dirs: NAME="$HOME/rel" or NAME="/abs", with
// backslash escapes inside the quotes. Other lines are not ours.
std::optional<std::filesystem::path> user_dir_value(std::string_view line, std::string_view name,
                                                    const std::filesystem::path& home) {
  auto skip_blanks = [&] {
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  };
  skip_blanks();
  // The later '=' check keeps a longer name such as XDG_DOWNLOAD_DIRX from matching.
  if (!line.starts_with(name)) return std::nullopt;
  line.remove_prefix(name.size());
  skip_blanks();
  if (!line.starts_with('=')) return std::nullopt;
  line.remove_prefix(1);
  skip_blanks();
  if (!line.starts_with('"')) return std::nullopt;
  line.remove_prefix(1);
  bool relative = false;
  if (line.starts_with("$HOME")) {
    line.remove_prefix(5);
    // "$HOME" must be followed by '/' or the closing quote, so "$HOMEX/a" is rejected.
    if (!line.empty() && line.front() != '/' && line.front() != '"') return std::nullopt;
    relative = true;
  } else if (!line.starts_with('/')) {
    return std::nullopt;
  }
  std::string value;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '"') {
      // An absolute value is returned as written, with only its escapes removed.
      if (!relative) return std::filesystem::path(value);
      while (!value.empty() && value.front() == '/') value.erase(0, 1);
      return value.empty() ? home : home / value;
    }
    // A backslash takes the next character literally, so \" does not end the value; a backslash at
    // the very end is kept.
    if (line[i] == '\\' && i + 1 < line.size()) ++i;
    value.push_back(line[i]);
  }
  return std::nullopt;  // no closing quote
}

}  // namespace

std::expected<std::filesystem::path, std::string> home_dir() { return home_folder(); }

std::expected<std::filesystem::path, std::string> user_download_dir() {
  auto config = config_home();
  if (!config) return config;
  auto home = home_folder();
  if (!home) return home;
  std::ifstream in(*config / "user-dirs.dirs");
  // Also reached when the config base has no such file.
  if (!in) return std::unexpected(std::string("no user-dirs.dirs"));
  std::optional<std::filesystem::path> found;
  // The last entry of the name counts, as for every reader of this file.
  for (std::string line; std::getline(in, line);) {
    if (auto value = user_dir_value(line, "XDG_DOWNLOAD_DIR", *home)) found = std::move(value);
  }
  if (!found) return std::unexpected(std::string("no XDG_DOWNLOAD_DIR entry"));
  return *found;
}

std::expected<std::filesystem::path, std::string> data_home() {
  return base_dir("XDG_DATA_HOME", ".local/share");
}
std::expected<std::filesystem::path, std::string> config_home() {
  return base_dir("XDG_CONFIG_HOME", ".config");
}
std::expected<std::filesystem::path, std::string> cache_home() {
  return base_dir("XDG_CACHE_HOME", ".cache");
}

std::expected<std::filesystem::path, std::string> app_data_dir(std::string_view identifier) {
  auto base = data_home();
  if (!base) return base;
  return *base / identifier;
}

}  // namespace tuvra::platform
