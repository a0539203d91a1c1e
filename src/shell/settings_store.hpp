// The page's key-value store: one JSON object in "tuvra-settings.json" in the
// application data folder. Read once on first use; every change is written
// back at once with an atomic replace. Main thread only.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "json/strict.hpp"

namespace tuvra::shell {

inline constexpr std::string_view kSettingsFileName = "tuvra-settings.json";
// A settings file that cannot be read as a JSON object is moved aside under
// this suffix before the first write, so nothing in it is lost.
inline constexpr std::string_view kDamagedSuffix = ".damaged";

class SettingsStore {
 public:
  using DataDir = std::function<std::expected<std::filesystem::path, std::string>()>;
  explicit SettingsStore(DataDir data_dir);

  // The stored value, or null when the key is absent.
  std::expected<json::Json, std::string> get(const std::string& key);
  std::expected<void, std::string> set(const std::string& key, json::Json value);
  std::expected<void, std::string> save();

 private:
  std::expected<void, std::string> load();
  std::expected<std::filesystem::path, std::string> file_path() const;

  DataDir data_dir_;
  std::optional<json::Json> values_;  // loaded object
  bool damaged_on_disk_ = false;
};

}  // namespace tuvra::shell
