/*
 * Builds the three autostart commands over a platform::Autostart facility. The overloads that take
 * a facility call it, send any failure's own text to the diagnostic log, and give the caller a
 * fixed text instead. The overloads without arguments pass one function-local ProgramAutostart.
 * That object builds a fresh XdgAutostart from the current executable and kAppIdentifier for every
 * request, so failing to find the executable becomes that request's error.
 */
#include "session/autostart.hpp"

#include "log/debug_log.hpp"
#include "session/app_info.hpp"

namespace tuvra {

namespace {

// The facility of this process; a failure to find its own executable shows
// when the facility is used, like any other failure of it.
class ProgramAutostart final : public platform::Autostart {
 public:
  std::expected<void, std::string> enable() override {
    auto f = facility();
    if (!f) return std::unexpected(f.error());
    return f->enable();
  }
  std::expected<void, std::string> disable() override {
    auto f = facility();
    if (!f) return std::unexpected(f.error());
    return f->disable();
  }
  std::expected<bool, std::string> is_enabled() override {
    auto f = facility();
    if (!f) return std::unexpected(f.error());
    return f->is_enabled();
  }

 private:
  // Built anew on every call and never kept, so each enable, disable or query looks up the
  // executable path again.
  static std::expected<platform::XdgAutostart, std::string> facility() {
    auto exe = platform::current_executable();
    if (!exe) return std::unexpected(exe.error());
    return platform::XdgAutostart(*exe, std::string(kAppIdentifier));
  }
};

ProgramAutostart& program_autostart() {
  // Function-local static: created on first use and shared by every later call to the
  // parameterless overloads.
  static ProgramAutostart facility;
  return facility;
}

}  // namespace

std::expected<void, std::string> enable_autostart(platform::Autostart& facility) {
  if (auto done = facility.enable(); !done) {
    debug_log("[autostart] enable failed: " + done.error());
    // The facility's detailed text goes only to the log above; the caller always gets
    // kAutostartEnableFailed.
    return std::unexpected(std::string(kAutostartEnableFailed));
  }
  return {};
}

std::expected<void, std::string> disable_autostart(platform::Autostart& facility) {
  if (auto done = facility.disable(); !done) {
    debug_log("[autostart] disable failed: " + done.error());
    return std::unexpected(std::string(kAutostartDisableFailed));
  }
  return {};
}

std::expected<bool, std::string> is_autostart_enabled(platform::Autostart& facility) {
  auto enabled = facility.is_enabled();
  if (!enabled) {
    debug_log("[autostart] is_enabled failed: " + enabled.error());
    return std::unexpected(std::string(kAutostartQueryFailed));
  }
  // On success the facility's answer passes through unchanged; only its error is replaced with
  // kAutostartQueryFailed.
  return *enabled;
}

std::expected<void, std::string> enable_autostart() { return enable_autostart(program_autostart()); }
std::expected<void, std::string> disable_autostart() { return disable_autostart(program_autostart()); }
std::expected<bool, std::string> is_autostart_enabled() { return is_autostart_enabled(program_autostart()); }

}  // namespace tuvra
