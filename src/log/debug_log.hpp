// The gated diagnostic log: "tuvra-debug.log" in the temporary folder, one
// line "[<unix ms>] <message>\n" per call, written only while the gate is open.
// With the gate closed a call costs one atomic byte load.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "log/logger.hpp"

namespace tuvra {

extern std::atomic<std::uint8_t> debug_gate;

// Never fails; a line that cannot be written is lost. Control characters and
// the Unicode line separators in message are written escaped ("\n", "\r",
// "\t", else "\u{hex}"), so each call stays one line.
void debug_log(std::string_view message);

// Appends text escaped as debug_log writes it, for every writer whose lines
// quote outside text and must stay one line each.
void append_escaped_log_text(std::string& out, std::string_view text);

// $TMPDIR when it is an absolute path, else /tmp.
std::filesystem::path temp_dir();
std::filesystem::path debug_log_path();
// Milliseconds since the Unix epoch, 0 before 1970.
std::uint64_t unix_millis_now();

// The process logger: records of level Debug and above go into the diagnostic log
// as "[LEVEL] target: text" while the gate is open.
class DebugLogger final : public log::Logger {
 public:
  bool enabled(log::Level level, std::string_view target) const override;
  void log(const log::Record& record) override;
  void flush() override {}
};
// Installs DebugLogger with maximum level Debug.
void install_debug_logger();

// Command bodies.
void set_debug_logging(bool enabled);
bool get_debug_logging();
// opener: shows a file with the system's default application; answers its error text.
using FileOpener = std::function<std::expected<void, std::string>(const std::string& path)>;
std::expected<void, std::string> open_debug_log(const FileOpener& opener);

inline constexpr std::string_view kLogSymlinkRefused = "log path is a symlink — refusing to open it";
inline constexpr std::string_view kLogNotUtf8 = "log path is not valid UTF-8";

}  // namespace tuvra
