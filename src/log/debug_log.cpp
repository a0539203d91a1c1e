#include "log/debug_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "json/utf8.hpp"

namespace tuvra {

std::atomic<std::uint8_t> debug_gate{0};

std::filesystem::path temp_dir() {
  const char* env = std::getenv("TMPDIR");
  if (env && env[0] == '/') return std::filesystem::path(env);
  return std::filesystem::path("/tmp");
}

std::filesystem::path debug_log_path() { return temp_dir() / "tuvra-debug.log"; }

std::uint64_t unix_millis_now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

void debug_log(std::string_view message) {
  if (debug_gate.load(std::memory_order_relaxed) == 0) return;
  std::string line = "[" + std::to_string(unix_millis_now()) + "] ";
  line.append(message);
  line.push_back('\n');
  // The temporary folder may be shared with other users: never follow a link,
  // and write only into a regular file of our own.
  int fd = ::open(debug_log_path().c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid()) {
    [[maybe_unused]] auto written = ::write(fd, line.data(), line.size());
  }
  ::close(fd);
}

bool DebugLogger::enabled(log::Level level, std::string_view) const {
  return debug_gate.load(std::memory_order_relaxed) != 0 && level != log::Level::Trace;
}

void DebugLogger::log(const log::Record& record) {
  if (!enabled(record.level, record.target)) return;
  std::string message = "[";
  message.append(log::level_name(record.level));
  message.append("] ");
  message.append(record.target);
  message.append(": ");
  message.append(record.text);
  debug_log(message);
}

void install_debug_logger() {
  static DebugLogger logger;
  log::set_logger(&logger);
  log::set_max_level(log::LevelFilter::Debug);
}

void set_debug_logging(bool enabled) {
  debug_gate.store(enabled ? 1 : 0, std::memory_order_relaxed);
  debug_log(std::string("[debug-logging] runtime gate set to ") + (enabled ? "true" : "false"));
}

bool get_debug_logging() { return debug_gate.load(std::memory_order_relaxed) != 0; }

std::expected<void, std::string> open_debug_log(const FileOpener& opener) {
  const std::string path = debug_log_path().string();
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    return std::unexpected(std::string(kLogSymlinkRefused));
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
  } else if (errno != EEXIST) {
    return std::unexpected("create log file: " + std::string(std::strerror(errno)));
  }
  if (!json::valid_utf8(path)) return std::unexpected(std::string(kLogNotUtf8));
  if (auto opened = opener(path); !opened) return std::unexpected("open log file: " + opened.error());
  return {};
}

}  // namespace tuvra
