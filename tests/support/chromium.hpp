// Headless Chromium for tests that need a real browser, driven over the
// DevTools protocol on a pipe (no port is opened). A fresh profile folder per
// instance; the browser is closed and the folder removed on destruction.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "json/strict.hpp"
#include "support/patience.hpp"
#include "support/temp_dir.hpp"

namespace tuvra::test {

class Chromium {
 public:
  // The flags every test browser gets; extra flags are appended.
  static std::vector<std::string> default_flags();
  static std::expected<std::unique_ptr<Chromium>, std::string> launch(
      const std::vector<std::string>& extra_flags = {});
  ~Chromium();
  Chromium(const Chromium&) = delete;
  Chromium& operator=(const Chromium&) = delete;

  // One protocol call; the "result" member, or the error's text.
  std::expected<json::Json, std::string> call(const std::string& method,
                                              json::Json params = json::Json::object(),
                                              const std::string& session = {},
                                              std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Opens a page and returns its session id, once the page has loaded.
  std::expected<std::string, std::string> open_page(const std::string& url);
  // Evaluates an expression in the page, awaiting a promise result; the value, or the exception text.
  std::expected<json::Json, std::string> evaluate(const std::string& session, const std::string& expression,
                                                  std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Lines the page wrote with console.*, for failure messages.
  std::vector<std::string> console_lines() const;
  // The browser's process, for tests that freeze it.
  pid_t pid() const { return pid_; }

 private:
  Chromium() = default;
  void read_loop();
  std::expected<void, std::string> send(const json::Json& message);

  pid_t pid_ = -1;
  int to_browser_ = -1;
  int from_browser_ = -1;
  // Removed after the browser has closed.
  std::optional<TempDir> profile_;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  int next_id_ = 1;
  std::map<int, json::Json> replies_;
  std::vector<json::Json> events_;
  std::vector<std::string> console_;
  bool closed_ = false;
};

// The file URL of the viewer page (tests/support/viewer.html) of this source tree.
std::string viewer_page_url();

// A browser showing the viewer page, as every real-viewer test starts: with
// --allow-loopback-in-peer-connection besides the default flags.
struct ViewerBrowser {
  std::unique_ptr<Chromium> browser;
  std::string page;  // the page's session id
};
std::expected<ViewerBrowser, std::string> launch_viewer(const std::vector<std::string>& extra_flags = {});

}  // namespace tuvra::test
