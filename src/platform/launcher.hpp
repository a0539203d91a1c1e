// Opens an address with the desktop's default handler for its scheme, never
// through a shell.
#pragma once

#include <expected>
#include <string>

namespace tuvra::platform {

std::expected<void, std::string> launch_default_for_uri(const std::string& uri);
// An absolute or relative file path, turned into a file: address first.
std::expected<void, std::string> open_file_with_default_app(const std::string& path);

}  // namespace tuvra::platform
