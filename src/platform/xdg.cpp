#include "platform/xdg.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace tuvra::platform {

namespace {

std::expected<std::filesystem::path, std::string> home() {
  const char* env = std::getenv("HOME");
  if (env && env[0] == '/') return std::filesystem::path(env);
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && pw->pw_dir[0] == '/') {
    return std::filesystem::path(pw->pw_dir);
  }
  return std::unexpected(std::string("no home folder"));
}

// Relative values are ignored, as the base directory rules demand.
std::expected<std::filesystem::path, std::string> base_dir(const char* variable, const char* fallback) {
  const char* env = std::getenv(variable);
  if (env && env[0] == '/') return std::filesystem::path(env);
  auto h = home();
  if (!h) return h;
  return *h / fallback;
}

}  // namespace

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
