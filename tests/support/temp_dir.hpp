// A private folder under /tmp for one test, removed with everything in it.
#pragma once

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <expected>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

namespace tuvra::test {

class TempDir {
 public:
  // Throws when the folder cannot be made.
  explicit TempDir(const std::string& prefix = "tuvra-test") {
    auto made = make_folder(prefix);
    if (!made) throw std::runtime_error(made.error());
    path_ = std::move(*made);
  }
  // For support code that answers its failures as text rather than throwing.
  static std::expected<TempDir, std::string> make(const std::string& prefix) {
    auto made = make_folder(prefix);
    if (!made) return std::unexpected(made.error());
    return TempDir(Made{}, std::move(*made));
  }
  ~TempDir() {
    if (path_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(TempDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  TempDir& operator=(TempDir&&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Hands the folder to the caller, who removes it when it is done with it.
  std::filesystem::path release() { return std::exchange(path_, {}); }

 private:
  struct Made {};
  TempDir(Made, std::filesystem::path made) : path_(std::move(made)) {}
  static std::expected<std::filesystem::path, std::string> make_folder(const std::string& prefix) {
    std::string name = "/tmp/" + prefix + "-XXXXXX";
    if (!::mkdtemp(name.data()))
      return std::unexpected(std::string("mkdtemp failed: ") + std::strerror(errno));
    return std::filesystem::path(name);
  }

  std::filesystem::path path_;
};

}  // namespace tuvra::test
