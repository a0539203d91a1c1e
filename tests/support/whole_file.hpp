// Whole-file helpers for the files tests write and check.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace tuvra::test {

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_file(const std::filesystem::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

}  // namespace tuvra::test
