// The shell's rules apart from GTK: tray handlers, the close rule over the
// stored mode, the exit that releases held input, the resume check at
// start-up and the update check's answer.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "input/controller.hpp"
#include "log/debug_log.hpp"
#include "session/outbound.hpp"
#include "session/states.hpp"
#include "session/update_check.hpp"
#include "shell/lifecycle.hpp"
#include "support/debug_log_capture.hpp"
#include "support/fake_app.hpp"
#include "support/recording_engine.hpp"
#include "unattended/start.hpp"
#include "unattended/state.hpp"

namespace fs = std::filesystem;
using namespace tuvra;

namespace {

// Keeps the data folder inside the log capture's directory and reads back the debug lines logged
// during a test.
class ShellLifecycle : public ::testing::Test {
 protected:
  // The folder must exist before write can create files in it.
  void SetUp() override { fs::create_directories(data()); }
  fs::path data() const { return log_.dir() / "data"; }
  void write(const std::string& name, const std::string& content) const {
    // Binary mode keeps "\r\n" and other bytes exactly as given.
    std::ofstream(data() / name, std::ios::binary) << content;
  }
  std::vector<std::string> log_lines() const { return log_.lines(); }
  test::DebugLogCapture log_;
};

}  // namespace

// The mode is read from mode.txt, trimmed of blanks, Unicode ones included, and must then equal
// "unattended" exactly; other case, extra words or invalid UTF-8 make it not match.
TEST_F(ShellLifecycle, ClosingMainHidesItOnlyInUnattendedMode) {
  struct Case {
    const char* content;  // nullptr: no mode.txt
    bool hides;
  };
  const Case cases[] = {
      {"unattended", true},
      {"unattended\n", true},
      {"  unattended \r\n", true},
      {"\xE2\x80\x83unattended\xC2\xA0", true},  // Unicode blanks trimmed too
      {"Unattended", false},
      {"adhoc", false},
      {"", false},
      {"unattended x", false},
      {"un\xFF"
       "attended",
       false},  // not UTF-8
      {nullptr, false},
  };
  test::FakeApp app(data());
  for (const auto& c : cases) {
    // Removing the file first keeps one case's file from leaking into the next, above all into the
    // no-file case.
    fs::remove(data() / "mode.txt");
    if (c.content) write("mode.txt", c.content);
    EXPECT_EQ(shell::close_hides_window(app, "main"), c.hides) << (c.content ? c.content : "(no file)");
  }
  write("mode.txt", "unattended");
  EXPECT_FALSE(shell::close_hides_window(app, "other")) << "only window main is kept";
  // A FakeApp built with no folder has no data folder to read.
  test::FakeApp no_folder;
  EXPECT_FALSE(shell::close_hides_window(no_folder, "main")) << "an unknown data folder closes normally";
}

// Close when the window is not kept; when kept, Hide if the tray icon is shown, otherwise Minimize
// with a kNoTrayLine log line, also when there is no tray callback at all.
TEST_F(ShellLifecycle, UnattendedCloseHidesOnlyToATrayIconThatIsShown) {
  test::FakeApp app(data());
  int asked = 0;
  bool shown = false;
  auto tray_shown = [&] {
    ++asked;
    return shown;
  };
  write("mode.txt", "adhoc");
  EXPECT_EQ(shell::close_action(app, "main", tray_shown), shell::CloseAction::Close);
  write("mode.txt", "unattended");
  EXPECT_EQ(shell::close_action(app, "other", tray_shown), shell::CloseAction::Close);
  // tray_shown is only called once the window would be kept, so the two Close cases leave it
  // untouched and log nothing.
  EXPECT_EQ(asked, 0) << "the tray is asked only when the window would be kept";
  EXPECT_TRUE(log_lines().empty());

  shown = true;
  EXPECT_EQ(shell::close_action(app, "main", tray_shown), shell::CloseAction::Hide);
  EXPECT_TRUE(log_lines().empty());
  shown = false;
  EXPECT_EQ(shell::close_action(app, "main", tray_shown), shell::CloseAction::Minimize);
  EXPECT_EQ(shell::close_action(app, "main", nullptr), shell::CloseAction::Minimize) << "no tray built yet";
  // Two calls, shown true and shown false; the nullptr case has no callback to count.
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(log_lines(),
            (std::vector<std::string>{std::string(shell::kNoTrayLine), std::string(shell::kNoTrayLine)}));
}

// Only a released left click shows the window; menu ids are compared exactly, and only "tray-quit"
// exits, with code 0.
TEST_F(ShellLifecycle, TrayHandlersShowOnReleasedLeftClickAndQuitWithZero) {
  test::FakeApp app(data());
  using shell::ButtonState;
  using shell::MouseButton;
  const shell::TrayClick ignored[] = {{MouseButton::Left, ButtonState::Pressed},
                                      {MouseButton::Right, ButtonState::Released},
                                      {MouseButton::Right, ButtonState::Pressed},
                                      {MouseButton::Middle, ButtonState::Released},
                                      {MouseButton::Other, ButtonState::Released}};
  // Pressed left, released and pressed right, middle and other clicks are all ignored.
  for (auto click : ignored) shell::tray_icon_click_handler(app, click);
  EXPECT_EQ(app.shown(), 0);
  shell::tray_icon_click_handler(app, {MouseButton::Left, ButtonState::Released});
  EXPECT_EQ(app.shown(), 1);

  shell::tray_menu_handler(app, "tray-show");
  EXPECT_EQ(app.shown(), 2);
  for (const char* other : {"tray-Show", "tray-quit ", "", "tray-hide"}) shell::tray_menu_handler(app, other);
  EXPECT_EQ(app.shown(), 2);
  EXPECT_FALSE(app.exit_code().has_value());
  shell::tray_menu_handler(app, "tray-quit");
  EXPECT_EQ(app.exit_code(), 0);
}

TEST_F(ShellLifecycle, ExitReleasesHeldInputAndSaysSo) {
  ManagedStates states = make_managed_states();
  // With no current session nothing is released and nothing logged.
  shell::on_exit_event(states);
  EXPECT_TRUE(log_lines().empty()) << "nothing to release, nothing logged";

  // The recording engine writes into trace, which the test keeps so it can read it after the
  // controller is gone.
  auto trace = std::make_shared<test::RecordingEngine::Shared>();
  auto controller =
      InputController::with_engine(std::make_unique<test::RecordingEngine>(trace), {0, 0, 1920, 1080}, false);
  // Pressing the left button and ShiftLeft leaves input held for the exit to release.
  ASSERT_TRUE(controller->apply(InputCommand::apply(InputEvent::MouseButton{Button::Left, true})));
  ASSERT_TRUE(controller->apply(InputCommand::apply(InputEvent::Key{"ShiftLeft", std::nullopt, true})));
  auto session = std::make_shared<StreamSession>(states.owner->new_session_id(), nullptr);
  session->input->lock_blocking()->controller = std::move(controller);
  states.owner->set_current(session);

  // Exiting takes the controller out of the current session and drops it, which sends the up
  // events and logs one line.
  shell::on_exit_event(states);
  EXPECT_FALSE(*session->input->lock_blocking()) << "the controller is taken out";
  // The trace is read while its mutex is held.
  std::lock_guard lock(trace->mutex);
  EXPECT_TRUE(trace->dropped) << "the controller was dropped";
  auto released = [&](const std::string& line) {
    return std::find(trace->trace.begin(), trace->trace.end(), line) != trace->trace.end();
  };
  EXPECT_TRUE(released("button Left up"));
  // The key is expected in the trace as "Shift", not "ShiftLeft".
  EXPECT_TRUE(released("key Shift up"));
  EXPECT_EQ(log_lines(), std::vector<std::string>{"[exit] released held input before quitting"});
}

// In unattended mode a missing device identifier or password file is logged, paired and
// password_set saying which; any other mode, or no mode file, logs nothing.
TEST_F(ShellLifecycle, ResumeAtLaunchSaysWhatIsMissing) {
  struct Case {
    const char* mode;
    bool device_id;
    bool password;
    const char* line;  // nullptr: nothing logged
  };
  const Case cases[] = {
      {"unattended\n", false, false, "[unattended] not resumed on launch: paired=false password_set=false"},
      {"unattended", true, false, "[unattended] not resumed on launch: paired=true password_set=false"},
      {"unattended", false, true, "[unattended] not resumed on launch: paired=false password_set=true"},
      {"adhoc", false, false, nullptr},
      {nullptr, false, false, nullptr},
  };
  auto resume = [&] {
    auto states = make_managed_states();
    maybe_resume_on_launch(std::make_shared<test::FakeApp>(data()), *states.unattended, states.outbound);
  };
  for (const auto& c : cases) {
    log_.clear();
    // All three files are removed before each case so only that case's files are present.
    for (auto f : {"mode.txt", "device_id.txt", "device_password.phc"}) fs::remove(data() / f);
    if (c.mode) write("mode.txt", c.mode);
    if (c.device_id) write("device_id.txt", "dev-123");
    if (c.password) write("device_password.phc", "$argon2id$v=19$m=19456,t=2,p=1$c2FsdA$aGFzaA");
    resume();
    auto lines = log_lines();
    if (c.line) {
      EXPECT_EQ(lines, std::vector<std::string>{c.line});
    } else {
      // lines.front() is only evaluated when the expectation fails, that is when lines is not
      // empty.
      EXPECT_TRUE(lines.empty()) << lines.front();
    }
  }
  // With both present a resume task starts; its attempts are the unattended
  // session tests' subject.
  // A folder of that name is no password file; a stored identifier counts by
  // its presence, even when it is empty.
  write("mode.txt", "unattended");
  // An identifier of only blanks still counts as paired, while a folder named like the password
  // file does not count as a password.
  write("device_id.txt", " \n");
  fs::create_directory(data() / "device_password.phc");
  log_.clear();
  resume();
  EXPECT_EQ(log_lines(),
            std::vector<std::string>{"[unattended] not resumed on launch: paired=true password_set=false"});
}

// The check reports the running version as latest with available false, and the JSON members keep
// this order.
TEST(UpdateCheck, AlwaysTheRunningVersionInFixedMemberOrder) {
  auto first = to_json(check_for_update()).dump();
  // The download address is built by pasting the TUVRA_WEB_HOST macro between string literals.
  EXPECT_EQ(first,
            R"({"available":false,"current":"1.1.0","latest":"1.1.0","download_url":"https://)" TUVRA_WEB_HOST
            R"(/vodar"})");
}
