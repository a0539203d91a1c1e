// The console's session that gets a helper agent, over a logind of the
// test's own: chosen by whether the session has an X display, with Wayland
// sessions and text consoles without X counting as none.
#include "platform/login_session.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using tuvra::platform::LogindView;

struct SessionCase {
  const char* what;
  std::optional<std::string> active;  // seat0's active session
  std::optional<std::string> type;    // nullopt: logind has none
  std::optional<std::string> display;
  std::optional<std::string> attached;
};

TEST(LoginSession, TheConsoleSessionIsOneWithAnXDisplay) {
  const SessionCase cases[] = {
      {"an X11 session", "2", "x11", ":0", "2"},
      {"startx from a text console", "c3", "tty", ":1", "c3"},
      {"a session of unspecified type running X", "4", "unspecified", ":0", "4"},
      {"an X11 session without a display", "2", "x11", std::nullopt, std::nullopt},
      {"a text console", "c3", "tty", std::nullopt, std::nullopt},
      {"a Wayland session with Xwayland", "5", "wayland", ":0", std::nullopt},
      {"a Mir session with Xwayland", "5", "mir", ":0", std::nullopt},
      {"a session without a type", "6", std::nullopt, ":0", std::nullopt},
      {"no session on the seat", std::nullopt, "x11", ":0", std::nullopt},
  };
  for (const auto& c : cases) {
    LogindView logind;
    logind.active_session = [&] { return c.active; };
    logind.type = [&](const std::string&) -> std::expected<std::string, std::string> {
      if (!c.type) return std::unexpected(std::string("No data available (os error 61)"));
      return *c.type;
    };
    logind.x_display = [&](const std::string&) { return c.display; };
    EXPECT_EQ(tuvra::platform::active_console_session_in(logind), c.attached) << c.what;
  }
}

}  // namespace
