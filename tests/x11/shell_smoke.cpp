// ctest-timeout: 300
// The whole program under a private X server: the window "main" with its
// title and size and the drawn page, the --debug start-up line, the close
// rule in ad-hoc and unattended mode with and without a system tray, the tray
// icon's clicks and menu, and SIGTERM taking the exit path.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "session/app_info.hpp"
#include "shell/lifecycle.hpp"
#include "support/patience.hpp"
#include "support/temp_dir.hpp"
#include "support/whole_file.hpp"
#include "support/xvfb.hpp"

// Last: Xlib's macros (None, Status...) would break the headers above.
#include <X11/Xlib.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tuvra::shell::kNoTrayLine;
using tuvra::test::eventually;
using tuvra::test::read_file;

namespace {

constexpr const char* kTitle = "Morvik Vodar — Varo Holding";

std::string capture(const tuvra::test::Xvfb& x, const std::string& command) {
  std::string full = "DISPLAY=" + x.display() + " " + command;
  FILE* p = ::popen(full.c_str(), "r");
  if (!p) return {};
  std::string out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  ::pclose(p);
  return out;
}

class Program {
 public:
  Program(const fs::path& root, const std::string& display, std::vector<std::string> args,
          std::vector<std::pair<std::string, std::string>> env = {}) {
    pid_ = ::fork();
    if (pid_ == 0) {
      for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
      ::setenv("DISPLAY", display.c_str(), 1);
      ::setenv("HOME", (root / "home").c_str(), 1);
      ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
      ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
      ::setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
      ::setenv("TMPDIR", (root / "tmp").c_str(), 1);
      ::setenv("NO_AT_BRIDGE", "1", 1);
      ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
      std::string exe = std::string(std::getenv("TUVRA_BINARY_DIR")) + "/tuvra_sharer";
      std::vector<char*> argv{exe.data()};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(exe.c_str(), argv.data());
      ::_exit(127);
    }
  }
  ~Program() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // The exit code once the program has ended within the limit.
  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    eventually(
        [&] {
          int st = 0;
          if (!status_ && ::waitpid(pid_, &st, WNOHANG) == pid_)
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
          return status_.has_value();
        },
        limit, 20ms);
    return status_;
  }
  bool running() { return !wait_exit(0ms); }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// The first window with our title, waiting for it to appear.
Window find_main_window(const tuvra::test::Xvfb& x, std::chrono::milliseconds limit = 60s) {
  Window found = 0;
  eventually(
      [&] {
        std::string out = capture(x, std::string("xdotool search --name '") + kTitle + "' 2>/dev/null");
        if (!out.empty()) found = static_cast<Window>(std::stoul(out));
        return found != 0;
      },
      limit, 100ms);
  return found;
}

// What a window manager sends when the person closes a window.
void send_delete_window(const tuvra::test::Xvfb& x, Window w) {
  Display* d = XOpenDisplay(x.display().c_str());
  ASSERT_NE(d, nullptr);
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = w;
  e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, w, False, NoEventMask, &e);
  XFlush(d);
  XCloseDisplay(d);
}

std::string window_info(const tuvra::test::Xvfb& x, Window w) {
  return capture(x, "xwininfo -id " + std::to_string(w));
}

// The title can be set before the window is mapped: wait for the map.
std::string viewable_window_info(const tuvra::test::Xvfb& x, Window w) {
  std::string info;
  eventually(
      [&] {
        info = window_info(x, w);
        return info.find("Map State: IsViewable") != std::string::npos;
      },
      tuvra::test::kPatience, 50ms);
  return info;
}

bool is_viewable(const tuvra::test::Xvfb& x, Window w) {
  return window_info(x, w).find("Map State: IsViewable") != std::string::npos;
}

// The tray icon's window once a tray shows it; 0 when none does. The toolkit
// makes the icon a new window for every tray it docks in.
Window shown_tray_icon(const tuvra::test::Xvfb& x) {
  std::istringstream ids(capture(x, "xdotool search --name '^Morvik Vodar$' 2>/dev/null"));
  for (std::string id; std::getline(ids, id);) {
    if (!id.empty() && is_viewable(x, static_cast<Window>(std::stoul(id))))
      return static_cast<Window>(std::stoul(id));
  }
  return 0;
}
bool is_unmapped(const tuvra::test::Xvfb& x, Window w) {
  return window_info(x, w).find("Map State: IsUnMapped") != std::string::npos;
}

// A press and release of the button in the middle of the window.
void click(const tuvra::test::Xvfb& x, Window w, int button) {
  std::string id = std::to_string(w);
  x.run("xdotool mousemove --window " + id + " 8 8 click " + std::to_string(button));
}

// A popup menu is an override-redirect window on the root, mapped, larger
// than the helper windows and tooltips a toolkit keeps there.
bool menu_open(const tuvra::test::Xvfb& x) {
  Display* d = XOpenDisplay(x.display().c_str());
  if (!d) return false;
  Window root = 0, parent = 0, *children = nullptr;
  unsigned count = 0;
  bool open = false;
  if (XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &count)) {
    for (unsigned i = 0; i < count && !open; ++i) {
      XWindowAttributes a{};
      open = XGetWindowAttributes(d, children[i], &a) && a.override_redirect && a.map_state == IsViewable &&
             a.width >= 40 && a.height >= 40;
    }
    if (children) XFree(children);
  }
  XCloseDisplay(d);
  return open;
}

// A small XEmbed system tray on the test display, as a desktop's panel has.
class Tray {
 public:
  explicit Tray(const tuvra::test::Xvfb& x) {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setenv("DISPLAY", x.display().c_str(), 1);
      // Not a dock: there is no window manager here to place one.
      ::execlp("trayer", "trayer", "--edge", "top", "--align", "right", "--widthtype", "request",
               "--heighttype", "pixel", "--height", "24", "--SetDockType", "false", "--SetPartialStrut",
               "false", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // The tray announces itself by owning the screen's tray selection.
    EXPECT_TRUE(eventually([&] { return owned(x); }, tuvra::test::kPatience, 50ms))
        << "the tray never took the selection";
  }
  ~Tray() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  static bool owned(const tuvra::test::Xvfb& x) {
    Display* d = XOpenDisplay(x.display().c_str());
    if (!d) return false;
    bool owned = XGetSelectionOwner(d, XInternAtom(d, "_NET_SYSTEM_TRAY_S0", False)) != 0;
    XCloseDisplay(d);
    return owned;
  }

 private:
  pid_t pid_ = -1;
};

// A Wayland compositor without a screen, as a desktop session with Xwayland
// has one beside its X server.
class WaylandCompositor {
 public:
  explicit WaylandCompositor(const fs::path& runtime_dir) : runtime_dir_(runtime_dir) {
    fs::create_directories(runtime_dir);
    fs::permissions(runtime_dir, fs::perms::owner_all);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setenv("XDG_RUNTIME_DIR", runtime_dir.c_str(), 1);
      ::unsetenv("DISPLAY");
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execlp("weston", "weston", "--backend=headless-backend.so", "--socket=wayland-test", "--idle-time=0",
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~WaylandCompositor() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  bool ready() const { return fs::exists(runtime_dir_ / "wayland-test"); }
  std::vector<std::pair<std::string, std::string>> client_env() const {
    return {{"XDG_RUNTIME_DIR", runtime_dir_.string()}, {"WAYLAND_DISPLAY", "wayland-test"}};
  }

 private:
  fs::path runtime_dir_;
  pid_t pid_ = -1;
};

class ShellSmoke : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto sub : {"home", "data", "config", "cache", "tmp"}) fs::create_directories(root_ / sub);
    data_ = root_ / "data" / std::string(tuvra::kAppIdentifier);
    fs::create_directories(data_);
  }
  void TearDown() override {
    // The web view's helper processes may still be writing caches for a moment
    // after the program has ended.
    std::error_code ec;
    eventually([&] { return (fs::remove_all(root_, ec), !fs::exists(root_)); }, 5s, 100ms);
  }
  tuvra::test::TempDir temp_{"tuvra-smoke"};
  fs::path root_ = temp_.path();
  fs::path data_;
  tuvra::test::Xvfb x_;
};

}  // namespace

TEST_F(ShellSmoke, AdHocWindowShowsThePageAndClosingEndsTheProgram) {
  Program program(root_, x_.display(), {"--debug"});
  Window w = find_main_window(x_);
  ASSERT_NE(w, 0u) << "no window titled " << kTitle << "; program "
                   << (program.running() ? "still running"
                                         : "ended with " + std::to_string(*program.wait_exit(0ms)));
  std::string info = viewable_window_info(x_, w);
  EXPECT_NE(info.find("Width: 540"), std::string::npos) << info;
  EXPECT_NE(info.find("Height: 660"), std::string::npos) << info;
  EXPECT_NE(info.find("Map State: IsViewable"), std::string::npos) << info;

  // The page is drawn: the window's picture is more than one flat colour.
  // Into the build tree, where it outlives the test's folder for a look after a failure.
  fs::path artifacts = fs::path(std::getenv("TUVRA_BINARY_DIR")) / "test-artifacts";
  fs::create_directories(artifacts);
  fs::path shot = artifacts / "shell-smoke.png";
  bool drawn = eventually(
      [&] {
        if (x_.run("import -window " + std::to_string(w) + " " + shot.string()) != 0) return false;
        std::string deviation =
            capture(x_, "convert " + shot.string() + " -format '%[fx:standard_deviation]' info:");
        return !deviation.empty() && std::stod(deviation) > 0.01;
      },
      tuvra::test::kPatience, 100ms);
  EXPECT_TRUE(drawn) << "the window stayed blank; screenshot at " << shot;
  std::printf("screenshot: %s\n", shot.c_str());

  std::ifstream log(root_ / "tmp" / "tuvra-debug.log");
  std::string line;
  std::getline(log, line);
  EXPECT_NE(line.find("] [startup] --debug flag present — diagnostic logging enabled"), std::string::npos)
      << line;

  send_delete_window(x_, w);
  EXPECT_EQ(program.wait_exit(15s), 0) << "closing window main in ad-hoc mode ends the program with 0";
}

TEST_F(ShellSmoke, UnattendedModeWithoutATrayKeepsTheWindowAndSigtermStillExitsCleanly) {
  std::ofstream(data_ / "mode.txt") << "unattended\n";
  Program program(root_, x_.display(), {"--debug"});
  Window w = find_main_window(x_);
  ASSERT_NE(w, 0u);
  std::string info = viewable_window_info(x_, w);
  EXPECT_NE(info.find("Map State: IsViewable"), std::string::npos) << info;
  send_delete_window(x_, w);
  fs::path log = root_ / "tmp" / "tuvra-debug.log";
  ASSERT_TRUE(eventually([&] { return read_file(log).find(kNoTrayLine) != std::string::npos; }))
      << read_file(log);
  // No window manager here to minimize it: it simply stays, never unmapped
  // with nothing to bring it back.
  EXPECT_NE(window_info(x_, w).find("Map State: IsViewable"), std::string::npos) << window_info(x_, w);
  EXPECT_TRUE(program.running()) << "unattended mode goes on";

  ::kill(program.pid(), SIGTERM);
  EXPECT_EQ(program.wait_exit(15s), 0);
}

TEST_F(ShellSmoke, UnattendedModeHidesTheWindowToASystemTrayIconThatBringsItBack) {
  auto tray = std::make_unique<Tray>(x_);
  std::ofstream(data_ / "mode.txt") << "unattended\n";
  Program program(root_, x_.display(), {"--debug"});
  Window w = find_main_window(x_);
  ASSERT_NE(w, 0u);
  viewable_window_info(x_, w);
  Window icon = 0;
  ASSERT_TRUE(eventually([&] { return (icon = shown_tray_icon(x_)) != 0; }))
      << "the tray did not embed the icon";

  send_delete_window(x_, w);
  EXPECT_TRUE(eventually([&] { return is_unmapped(x_, w); })) << "hidden while the icon is shown";
  EXPECT_TRUE(program.running());

  click(x_, icon, 1);
  EXPECT_TRUE(eventually([&] { return is_viewable(x_, w); })) << "a left click shows main";

  // The menu: its first item shows the window, its second ends the program.
  send_delete_window(x_, w);
  ASSERT_TRUE(eventually([&] { return is_unmapped(x_, w); }));
  click(x_, icon, 3);
  ASSERT_TRUE(eventually([&] { return menu_open(x_); })) << "a right click opens the menu";
  x_.run("xdotool key Down Return");
  EXPECT_TRUE(eventually([&] { return is_viewable(x_, w); })) << "\"tray-show\" shows main";

  // The tray goes away while the window is hidden: the window comes back.
  send_delete_window(x_, w);
  ASSERT_TRUE(eventually([&] { return is_unmapped(x_, w); }));
  tray.reset();
  EXPECT_TRUE(eventually([&] { return is_viewable(x_, w); }))
      << "a hidden window is never left without a way back";
  fs::path log = root_ / "tmp" / "tuvra-debug.log";
  EXPECT_NE(read_file(log).find(tuvra::shell::kTrayGoneLine), std::string::npos) << read_file(log);

  // A new tray takes the icon in again.
  tray = std::make_unique<Tray>(x_);
  ASSERT_TRUE(eventually([&] { return (icon = shown_tray_icon(x_)) != 0; }))
      << "the new tray did not embed the icon";
  click(x_, icon, 3);
  ASSERT_TRUE(eventually([&] { return menu_open(x_); }));
  x_.run("xdotool key Down Down Return");
  EXPECT_EQ(program.wait_exit(15s), 0) << "\"tray-quit\" ends the program with 0";
}

TEST_F(ShellSmoke, BesideAWaylandCompositorTheWindowLivesOnTheXServer) {
  WaylandCompositor wayland(root_ / "run");
  ASSERT_TRUE(eventually([&] { return wayland.ready(); })) << "the compositor did not start";
  Program program(root_, x_.display(), {}, wayland.client_env());
  Window w = find_main_window(x_);
  ASSERT_NE(w, 0u) << "window main is not on the X server, where capture, input and hotkeys work; program "
                   << (program.running() ? "still running"
                                         : "ended with " + std::to_string(*program.wait_exit(0ms)));
  EXPECT_NE(viewable_window_info(x_, w).find("Map State: IsViewable"), std::string::npos);
  send_delete_window(x_, w);
  EXPECT_EQ(program.wait_exit(15s), 0);
}
