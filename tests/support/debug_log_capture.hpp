// Opens the diagnostic log into a private temporary folder for one test
// suite and reads it back. TMPDIR points there while the capture lives.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "log/debug_log.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace tuvra::test {

class DebugLogCapture {
 public:
  DebugLogCapture() {
    install_debug_logger();
    set_debug_logging(true);
    clear();
  }
  ~DebugLogCapture() { set_debug_logging(false); }
  DebugLogCapture(const DebugLogCapture&) = delete;
  DebugLogCapture& operator=(const DebugLogCapture&) = delete;

  std::string text() const {
    std::ifstream in(debug_log_path());
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // True when some line ends with exactly this message.
  bool has_line(const std::string& message) const {
    return text().find("] " + message + "\n") != std::string::npos;
  }
  // The messages, one per line, without their time stamps.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::istringstream in(text());
    for (std::string l; std::getline(in, l);) out.push_back(l.substr(l.find("] ") + 2));
    return out;
  }
  // The private folder; tests may keep their own files there too.
  std::filesystem::path dir() const { return dir_.path(); }
  void clear() const {
    std::error_code ec;
    std::filesystem::remove(debug_log_path(), ec);
  }

 private:
  TempDir dir_{"tuvra-log-test"};
  // Put back before the folder goes, so nothing later writes into a removed one.
  ScopedEnv tmpdir_{"TMPDIR", dir_.path().string()};
};

}  // namespace tuvra::test
