/*
 * Keeps the page's settings as one cached JSON object: the first get, set or save loads it from
 * the data folder, and each set rewrites the whole file atomically. A file that is not a JSON
 * object leaves the store empty and is renamed aside on the next write.
 */
#include "shell/settings_store.hpp"

#include <fstream>
#include <iterator>
#include <system_error>

#include "log/logger.hpp"
#include "platform/atomic_file.hpp"

namespace tuvra::shell {

namespace {
constexpr std::string_view kStoreTarget = "tuvra_sharer::shell::store";
}

SettingsStore::SettingsStore(DataDir data_dir) : data_dir_(std::move(data_dir)) {}

std::expected<std::filesystem::path, std::string> SettingsStore::file_path() const {
  auto dir = data_dir_();
  if (!dir) return dir;
  return *dir / kSettingsFileName;
}

std::expected<void, std::string> SettingsStore::load() {
  // Once loaded the object is never reread; a failed load leaves values_ empty, so the next call
  // tries again.
  if (values_) return {};
  auto path = file_path();
  if (!path) return std::unexpected(path.error());
  std::ifstream in(*path, std::ios::binary);
  if (!in) {
    std::error_code ec;
    // An unopenable file that exists is an error; an absent one, or one whose existence check
    // fails, starts an empty object without creating the file.
    if (std::filesystem::exists(*path, ec)) return std::unexpected("settings file cannot be read");
    values_ = json::Json::object();
    return {};
  }
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::unexpected("settings file cannot be read");
  auto parsed = json::parse(text);
  if (parsed && parsed->is_object()) {
    values_ = std::move(*parsed);
  } else {
    TLOG_WARN(kStoreTarget, "settings file is not a JSON object; starting empty and keeping it aside");
    damaged_on_disk_ = true;
    values_ = json::Json::object();
  }
  return {};
}

std::expected<json::Json, std::string> SettingsStore::get(const std::string& key) {
  if (auto ok = load(); !ok) return std::unexpected(ok.error());
  auto it = values_->find(key);
  // A stored null and a missing key give the same answer.
  if (it == values_->end()) return json::Json(nullptr);
  return *it;
}

std::expected<void, std::string> SettingsStore::set(const std::string& key, json::Json value) {
  if (auto ok = load(); !ok) return ok;
  (*values_)[key] = std::move(value);
  // If writing fails, the change stays in memory and goes out with the next successful save.
  return save();
}

std::expected<void, std::string> SettingsStore::save() {
  if (auto ok = load(); !ok) return ok;
  auto path = file_path();
  if (!path) return std::unexpected(path.error());
  std::error_code ec;
  std::filesystem::create_directories(path->parent_path(), ec);
  if (ec) return std::unexpected("create dir: " + ec.message());
  if (damaged_on_disk_) {
    std::filesystem::rename(*path, path->string() + std::string(kDamagedSuffix), ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
      return std::unexpected("keep damaged settings file: " + ec.message());
    }
    // Cleared only after the rename succeeds or the file is already gone, so a failed move is
    // retried on the next save.
    damaged_on_disk_ = false;
  }
  auto text = values_->dump(2, ' ', false, json::Json::error_handler_t::replace);
  text.push_back('\n');
  if (auto ok = platform::write_file_atomically(*path, text); !ok) return std::unexpected(ok.error());
  return {};
}

}  // namespace tuvra::shell
