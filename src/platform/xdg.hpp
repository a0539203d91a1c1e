// The per-user folders of the XDG base directory rules.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace tuvra::platform {

// $HOME when it is absolute, else the account's home folder.
std::expected<std::filesystem::path, std::string> home_dir();
// The download folder named in $XDG_CONFIG_HOME/user-dirs.dirs
// (XDG_DOWNLOAD_DIR); an error when the file or the entry is missing.
std::expected<std::filesystem::path, std::string> user_download_dir();
// $XDG_DATA_HOME when it is absolute, else $HOME/.local/share.
std::expected<std::filesystem::path, std::string> data_home();
// $XDG_CONFIG_HOME when it is absolute, else $HOME/.config.
std::expected<std::filesystem::path, std::string> config_home();
// $XDG_CACHE_HOME when it is absolute, else $HOME/.cache.
std::expected<std::filesystem::path, std::string> cache_home();
// data_home() joined with the application identifier; not created here.
std::expected<std::filesystem::path, std::string> app_data_dir(std::string_view identifier);

}  // namespace tuvra::platform
