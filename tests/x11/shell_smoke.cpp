// ctest-timeout: 300
// The whole program under a private X server: the window "main" with its
// title and size and the drawn page, the --debug start-up line, the close
// rule in ad-hoc and unattended mode, and SIGTERM taking the exit path.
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
#include <thread>

#include "app_info.hpp"
#include "support/xvfb.hpp"

// Last: Xlib's macros (None, Status...) would break the headers above.
#include <X11/Xlib.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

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
  Program(const fs::path& root, const std::string& display, std::vector<std::string> args) {
    pid_ = ::fork();
    if (pid_ == 0) {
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
    auto end = std::chrono::steady_clock::now() + limit;
    while (!status_ && std::chrono::steady_clock::now() < end) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      } else {
        std::this_thread::sleep_for(20ms);
      }
    }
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
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    std::string out = capture(x, std::string("xdotool search --name '") + kTitle + "' 2>/dev/null");
    if (!out.empty()) return static_cast<Window>(std::stoul(out));
    std::this_thread::sleep_for(100ms);
  }
  return 0;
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
  std::string info = window_info(x, w);
  for (int i = 0; i < 100 && info.find("Map State: IsViewable") == std::string::npos; ++i) {
    std::this_thread::sleep_for(50ms);
    info = window_info(x, w);
  }
  return info;
}

class ShellSmoke : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tuvra-smoke-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    for (auto sub : {"home", "data", "config", "cache", "tmp"}) fs::create_directories(root_ / sub);
    data_ = root_ / "data" / std::string(tuvra::kAppIdentifier);
    fs::create_directories(data_);
  }
  void TearDown() override {
    // The web view's helper processes may still be writing caches for a moment
    // after the program has ended.
    std::error_code ec;
    for (int i = 0; i < 50 && (fs::remove_all(root_, ec), fs::exists(root_)); ++i)
      std::this_thread::sleep_for(100ms);
  }
  fs::path root_;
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
  fs::path artifacts = fs::path(std::getenv("TUVRA_SOURCE_DIR")) / "test-artifacts";
  fs::create_directories(artifacts);
  fs::path shot = artifacts / "shell-smoke.png";
  bool drawn = false;
  for (int i = 0; i < 100 && !drawn; ++i) {
    std::this_thread::sleep_for(100ms);
    if (x_.run("import -window " + std::to_string(w) + " " + shot.string()) != 0) continue;
    std::string deviation =
        capture(x_, "convert " + shot.string() + " -format '%[fx:standard_deviation]' info:");
    drawn = !deviation.empty() && std::stod(deviation) > 0.01;
  }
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

TEST_F(ShellSmoke, UnattendedModeHidesTheWindowAndSigtermStillExitsCleanly) {
  std::ofstream(data_ / "mode.txt") << "unattended\n";
  Program program(root_, x_.display(), {});
  Window w = find_main_window(x_);
  ASSERT_NE(w, 0u);
  std::string info = viewable_window_info(x_, w);
  EXPECT_NE(info.find("Map State: IsViewable"), std::string::npos) << info;
  send_delete_window(x_, w);
  bool hidden = false;
  for (int i = 0; i < 100 && !hidden; ++i) {
    std::this_thread::sleep_for(50ms);
    hidden = window_info(x_, w).find("Map State: IsUnMapped") != std::string::npos;
  }
  EXPECT_TRUE(hidden) << window_info(x_, w);
  EXPECT_TRUE(program.running()) << "the program goes on with the tray icon";
  EXPECT_FALSE(fs::exists(root_ / "tmp" / "tuvra-debug.log")) << "without --debug nothing is logged";

  ::kill(program.pid(), SIGTERM);
  EXPECT_EQ(program.wait_exit(15s), 0);
}
