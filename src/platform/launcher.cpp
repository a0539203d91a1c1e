#include "platform/launcher.hpp"

#include <gio/gio.h>

#include <filesystem>

namespace tuvra::platform {

std::expected<void, std::string> launch_default_for_uri(const std::string& uri) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
    std::string text = error ? error->message : "no handler";
    g_clear_error(&error);
    return std::unexpected(std::move(text));
  }
  return {};
}

std::expected<void, std::string> open_file_with_default_app(const std::string& path) {
  std::error_code ec;
  auto absolute = std::filesystem::absolute(path, ec);
  if (ec) return std::unexpected(ec.message());
  GError* error = nullptr;
  gchar* uri = g_filename_to_uri(absolute.c_str(), nullptr, &error);
  if (!uri) {
    std::string text = error ? error->message : "not a file path";
    g_clear_error(&error);
    return std::unexpected(std::move(text));
  }
  auto result = launch_default_for_uri(uri);
  g_free(uri);
  return result;
}

}  // namespace tuvra::platform
