#include "log/debug_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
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

namespace {

// The UTF-8 length of a control character or line separator at the start of
// text, 0 for anything else.
std::size_t control_length(std::string_view text) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  if (byte(0) < 0x20 || byte(0) == 0x7f) return 1;
  if (text.size() >= 2 && byte(0) == 0xc2 && byte(1) >= 0x80 && byte(1) <= 0x9f) return 2;
  if (text.size() >= 3 && byte(0) == 0xe2 && byte(1) == 0x80 && (byte(2) == 0xa8 || byte(2) == 0xa9))
    return 3;
  return 0;
}

}  // namespace

void append_escaped_log_text(std::string& out, std::string_view text) {
  while (!text.empty()) {
    std::size_t n = control_length(text);
    if (n == 0) {
      out.push_back(text.front());
      text.remove_prefix(1);
      continue;
    }
    switch (text.front()) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default: {
        char32_t code = 0;
        if (n == 1) code = static_cast<unsigned char>(text[0]);
        if (n == 2) code = ((text[0] & 0x1f) << 6) | (text[1] & 0x3f);
        if (n == 3) code = ((text[0] & 0x0f) << 12) | ((text[1] & 0x3f) << 6) | (text[2] & 0x3f);
        char buf[16];
        std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(code));
        out += buf;
      }
    }
    text.remove_prefix(n);
  }
}

void debug_log(std::string_view message) {
  if (debug_gate.load(std::memory_order_relaxed) == 0) return;
  std::string line = "[" + std::to_string(unix_millis_now()) + "] ";
  // Messages quote outside text (file names, labels, error texts); one line
  // per call holds only while none of it can break or end a line.
  append_escaped_log_text(line, message);
  line.push_back('\n');
  // The temporary folder may be shared with other users: never follow a link,
  // never wait for a reader at a FIFO, and write only into a regular file of
  // our own.
  int fd = ::open(debug_log_path().c_str(),
                  O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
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

namespace {

// A log file found in place must be a regular file of this user, reached
// without a link. Opened without waiting, so a FIFO there cannot hold us up.
std::expected<void, std::string> existing_log_is_ours(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP) return std::unexpected(std::string(kLogSymlinkRefused));
    return std::unexpected("create log file: " + std::string(std::strerror(errno)));
  }
  struct stat st {};
  bool ours = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid();
  ::close(fd);
  if (!ours) return std::unexpected("create log file: " + std::string(std::strerror(EPERM)));
  return {};
}

}  // namespace

std::expected<void, std::string> open_debug_log(const FileOpener& opener) {
  const std::string path = debug_log_path().string();
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    return std::unexpected(std::string(kLogSymlinkRefused));
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
  } else if (errno != EEXIST) {
    return std::unexpected("create log file: " + std::string(std::strerror(errno)));
  } else if (auto ours = existing_log_is_ours(path); !ours) {
    // Something else may have been put there since the first look; the
    // default application must never be pointed at it.
    return std::unexpected(ours.error());
  }
  if (!json::valid_utf8(path)) return std::unexpected(std::string(kLogNotUtf8));
  if (auto opened = opener(path); !opened) return std::unexpected("open log file: " + opened.error());
  return {};
}

}  // namespace tuvra
