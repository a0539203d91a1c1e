// The file descriptors this process holds on a file, read from /proc/self/fd.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace tuvra::test {

inline std::vector<int> descriptors_on(const std::filesystem::path& path) {
  std::error_code ec;
  const std::filesystem::path wanted = std::filesystem::canonical(path, ec);
  std::vector<int> held;
  if (ec) return held;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code gone;
    if (std::filesystem::read_symlink(entry.path(), gone) == wanted && !gone) {
      held.push_back(std::stoi(entry.path().filename().string()));
    }
  }
  return held;
}

}  // namespace tuvra::test
