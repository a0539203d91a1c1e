// ctest-timeout: 300
// The page in the real window: the shell of tuvra_sharer with its generated
// context shows the embedded page under a private X server; the page's style
// sheet and fonts load from the embedded files under the page's policy, its
// first commands reach the native side and are answered, and an event from
// the native side reaches the page.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "json/strict.hpp"
#include "shell/context.hpp"
#include "shell/main_thread.hpp"
#include "shell/web_shell.hpp"
#include "support/web_view.hpp"
#include "support/xvfb.hpp"

namespace fs = std::filesystem;
using namespace tuvra;
using namespace std::chrono_literals;

namespace {

// The program's commands as the page's start needs them; every call is recorded.
struct FakeCommands {
  std::mutex mutex;
  std::vector<std::string> calls;

  void dispatch(std::string_view name, const json::Json&, Reply reply) {
    {
      std::lock_guard lock(mutex);
      calls.emplace_back(name);
    }
    static const std::map<std::string, json::Json, std::less<>> answers = {
        {"unattended_get_mode", "adhoc"},      {"unattended_is_paired", nullptr},
        {"unattended_is_password_set", false}, {"unattended_is_active", false},
        {"get_debug_logging", false},
    };
    auto it = answers.find(name);
    reply(it != answers.end() ? it->second : json::Json(nullptr));
  }

  std::vector<std::string> snapshot() {
    std::lock_guard lock(mutex);
    return calls;
  }
};

// One X server, one GTK and one window for all tests: GTK cannot outlive the
// display it was started on.
class PageWindow : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = test::make_private_home("tuvra-page-window");
    xvfb_ = std::make_unique<test::Xvfb>();
    xvfb_->export_display();
    shell::mark_main_thread();
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    auto ctx = shell::generate_context();
    ASSERT_TRUE(ctx) << ctx.error();
    shell::ShellHooks hooks;
    hooks.dispatch = [](std::string_view name, const json::Json& args, Reply reply) {
      commands_.dispatch(name, args, std::move(reply));
    };
    hooks.open_url = [](const std::string&) -> std::expected<void, std::string> { return {}; };
    auto built = shell::Shell::create(*ctx, std::move(hooks));
    ASSERT_TRUE(built) << built.error();
    shell_ = std::move(*built);
  }

  static void TearDownTestSuite() {
    shell_.reset();
    xvfb_.reset();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  void SetUp() override { ASSERT_TRUE(shell_) << "the window could not be made"; }

  // Runs an async function body in the page; its return value as text.
  static std::string page_call(const std::string& body) {
    return test::page_call(shell_->web_view(), body, {}, 20s);
  }

  static bool has_call(const std::string& name) {
    auto calls = commands_.snapshot();
    return std::find(calls.begin(), calls.end(), name) != calls.end();
  }

  static inline fs::path root_;
  static inline std::unique_ptr<test::Xvfb> xvfb_;
  static inline std::unique_ptr<shell::Shell> shell_;
  static inline FakeCommands commands_;
};

TEST_F(PageWindow, EmbeddedPageLoadsWithFontsAndTalksBothWays) {
  ASSERT_TRUE(test::spin_until([&] { return has_call("start_signaling"); }, 20s))
      << "the page's first session never reached the native side";

  // The first commands came in the page's load order, each after the answer
  // to the one before.
  std::vector<std::string> order;
  for (const auto& name : commands_.snapshot()) {
    if (name == "unattended_get_mode" || name == "disconnect_streaming" || name == "start_signaling") {
      order.push_back(name);
    }
  }
  EXPECT_EQ(order, (std::vector<std::string>{"unattended_get_mode", "unattended_get_mode",
                                             "disconnect_streaming", "start_signaling"}));

  EXPECT_EQ(page_call("return document.title"), "Morvik Vodar");
  EXPECT_EQ(page_call("return location.href"), "tuvra://app/index.html");
  // The style sheet applied (light scheme page background).
  EXPECT_EQ(page_call("return getComputedStyle(document.body).backgroundColor"), "rgb(247, 247, 248)");
  // Both files of every weight load for Turkish text.
  EXPECT_EQ(page_call(R"(
      for (const font of ['400 16px "Plex Sans"', '600 16px "Plex Sans"', '400 16px "Plex Mono"', '500 16px "Plex Mono"']) {
        await document.fonts.load(font, 'Paylaşım değiştir');
      }
      return [...document.fonts].filter((f) => f.status === 'loaded').length + '/' + document.fonts.size;)"),
            "8/8");

  shell_->app()->emit("code-assigned", json::Json{{"code", "482 913 075"}, {"expiresInSec", 600}});
  std::string code;
  EXPECT_TRUE(test::spin_until(
      [&] {
        code = page_call("return document.getElementById('code').textContent");
        return code == "482 913 075";
      },
      10s))
      << "code shown: " << code;
  EXPECT_EQ(page_call("return document.getElementById('status').textContent"),
            "Teknisyenin bağlanması bekleniyor…");
  EXPECT_EQ(page_call("return document.getElementById('code-expiry').textContent"), "Kalan süre 10:00");

  // A picture of the window for the test artefacts.
  const char* source_dir = std::getenv("TUVRA_SOURCE_DIR");
  if (source_dir) {
    fs::path dir = fs::path(source_dir) / "test-artifacts" / "page";
    fs::create_directories(dir);
    xvfb_->run("import -window root '" + (dir / "real-window.png").string() + "'");
  }
}

// The copy button in the real web view: a real click (the clipboard interface
// wants a gesture of the person) puts the code on the desktop's clipboard, and
// without the interface a click changes nothing and raises no error.
TEST_F(PageWindow, CopyButtonPutsTheCodeOnTheClipboard) {
  ASSERT_TRUE(test::spin_until([&] { return has_call("start_signaling"); }, 20s));
  shell_->app()->emit("code-assigned", json::Json{{"code", "482 913 075"}, {"expiresInSec", 600}});
  ASSERT_TRUE(test::spin_until(
      [&] { return page_call("return document.getElementById('code').textContent") == "482 913 075"; }, 10s));
  EXPECT_EQ(page_call(R"(
      window.pageErrors = [];
      window.addEventListener('error', (e) => window.pageErrors.push(e.message));
      window.addEventListener('unhandledrejection', (e) => window.pageErrors.push(String(e.reason)));
      return 'ready';)"),
            "ready");

  // The button's middle on the screen: its place in the page plus the web view's origin.
  std::string at = page_call(R"(
      const r = document.getElementById('copy-btn').getBoundingClientRect();
      return Math.round(r.x + r.width / 2) + ' ' + Math.round(r.y + r.height / 2);)");
  int x = 0, y = 0;
  ASSERT_EQ(std::sscanf(at.c_str(), "%d %d", &x, &y), 2) << at;
  GtkWidget* view = GTK_WIDGET(shell_->web_view());
  int origin_x = 0, origin_y = 0;
  gdk_window_get_origin(gtk_widget_get_window(view), &origin_x, &origin_y);
  if (!gtk_widget_get_has_window(view)) {
    GtkAllocation allocation;
    gtk_widget_get_allocation(view, &allocation);
    origin_x += allocation.x;
    origin_y += allocation.y;
  }
  // xdotool runs beside the main loop, which goes on serving the window.
  auto click = [&] {
    std::string cmd =
        "xdotool mousemove " + std::to_string(origin_x + x) + " " + std::to_string(origin_y + y) + " click 1";
    int status = -1;
    std::thread clicker([&] { status = xvfb_->run(cmd); });
    test::spin_for(300ms);
    clicker.join();
    ASSERT_EQ(status, 0);
  };
  auto label = [&] { return page_call("return document.getElementById('copy-btn').textContent"); };

  click();
  EXPECT_TRUE(test::spin_until([&] { return label() == "Kopyalandı!"; }, 10s)) << "label: " << label();
  gchar* copied = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
  EXPECT_STREQ(copied, "482 913 075");
  g_free(copied);
  EXPECT_TRUE(test::spin_until([&] { return label() == "Kopyala"; }, 10s)) << "label: " << label();

  EXPECT_EQ(page_call(R"(
      Object.defineProperty(Navigator.prototype, 'clipboard', { get: () => undefined, configurable: true });
      return String(navigator.clipboard);)"),
            "undefined");
  click();
  test::spin_for(1500ms);
  EXPECT_EQ(label(), "Kopyala");
  EXPECT_EQ(page_call("return JSON.stringify(window.pageErrors)"), "[]");
}

}  // namespace
