/*
 * Reads the unattended-mode files in the app's data folder and sets up the shared UnattendedState.
 * read_text gives a file's bytes only when they are readable and valid UTF-8, and trim_unicode
 * strips Unicode white space from both ends. mode_file_says_unattended combines them to read the
 * stored mode. maybe_resume_on_launch also uses them for the device id, and checks that the
 * password file exists.
 */
#include "unattended_cmd.hpp"

#include <fmt/format.h>

#include <fstream>
#include <iterator>
#include <string_view>
#include <system_error>

#include "json/utf8.hpp"
#include "log/debug_log.hpp"

namespace tuvra {

// Each shared slot is made fresh, so copies of the returned state share one session slot, one id
// counter starting at 1, and one TURN waiter.
UnattendedState new_unattended_state() {
  UnattendedState s;
  s.session = std::make_shared<rt::AsyncMutex<std::optional<HeartbeatSender>>>();
  s.next_confirm_id = std::make_shared<std::atomic<std::uint64_t>>(1);
  s.turn_waiter = std::make_shared<TurnWaiter>();
  return s;
}

namespace {

// Unicode white space, UTF-8 encoded.
constexpr std::string_view kWhiteSpace[] = {
    "\t",           "\n",           "\v",           "\f",           "\r",           " ",
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80",
};

std::string_view trim_unicode(std::string_view s) {
  // Passes repeat until neither end changes, so a mixed run such as "\r\n " is stripped fully even
  // though the table is checked in a fixed order; "  unattended\n" becomes "unattended".
  for (bool changed = true; changed;) {
    changed = false;
    for (auto ws : kWhiteSpace) {
      if (s.starts_with(ws)) {
        s.remove_prefix(ws.size());
        changed = true;
      }
      if (s.ends_with(ws)) {
        s.remove_suffix(ws.size());
        changed = true;
      }
    }
  }
  return s;
}

std::optional<std::string> read_text(const std::filesystem::path& path) {
  // Binary mode keeps the bytes exactly as stored, so line endings are left for trim_unicode to
  // remove.
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A hard read failure or any invalid UTF-8 counts the same as a missing file.
  if (in.bad() || !json::valid_utf8(text)) return std::nullopt;
  return text;
}

}  // namespace

bool mode_file_says_unattended(const std::filesystem::path& data_dir) {
  auto text = read_text(data_dir / kModeFileName);
  // The comparison is exact and case-sensitive, so "Unattended" gives false.
  return text && trim_unicode(*text) == "unattended";
}

void maybe_resume_on_launch(App app) {
  auto dir = app->app_data_dir();
  if (!dir || !mode_file_says_unattended(*dir)) return;
  auto device_id = read_text(*dir / kDeviceIdFileName);
  // A device id file that holds only white space counts as not paired.
  bool paired = device_id && !trim_unicode(*device_id).empty();
  std::error_code ec;
  // The error_code overload turns filesystem errors into false instead of throwing.
  bool password_set = std::filesystem::is_regular_file(*dir / kDevicePasswordFileName, ec);
  if (!paired || !password_set) {
    debug_log(
        fmt::format("[unattended] not resumed on launch: paired={} password_set={}", paired, password_set));
    return;
  }
  // Resuming the backend connection belongs to the unattended session, which
  // is not part of this build yet; until then a paired device starts idle.
}

}  // namespace tuvra
