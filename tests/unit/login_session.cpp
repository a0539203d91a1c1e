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

// A session's programs name their display in an environment their user
// writes; only a display name is taken, never text that could end a line.
TEST(LoginSession, OnlyADisplayNameIsADisplay) {
  struct Case {
    std::string display;
    bool taken;
  };
  const Case cases[] = {
      {":0", true},
      {":10.1", true},
      {"localhost:10.0", true},
      {"unix:1", true},
      {"host-1.example:0", true},
      {"192.168.1.5:2", true},
      {"", false},
      {":", false},
      {"0", false},
      {":0.", false},
      {":.1", false},
      {":0.1.2", false},
      {":a", false},
      {":-1", false},
      {":1234567890", false},
      {"host::0", false},
      {"[::1]:0", false},
      {"-host:0", false},
      {".host:0", false},
      {"ho st:0", false},
      {"host/unix:0", false},
      {":0\n", false},
      {"x\n<0>forged:0", false},
      {":0\r", false},
      {"\x1b[2J:0", false},
      {std::string(":0\0", 3), false},
      {std::string(254, 'h') + ":0", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tuvra::platform::valid_x_display(c.display), c.taken) << ::testing::PrintToString(c.display);
  }
}

}  // namespace
