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
        {"unattended_get_mode", "adhoc"}, {"unattended_is_paired", nullptr},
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

class PageWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = test::make_private_home("tuvra-page-window");
    xvfb_ = std::make_unique<test::Xvfb>();
    xvfb_->export_display();
    shell::mark_main_thread();
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    auto ctx = shell::generate_context();
    ASSERT_TRUE(ctx) << ctx.error();
    shell::ShellHooks hooks;
    hooks.dispatch = [this](std::string_view name, const json::Json& args, Reply reply) {
      commands_.dispatch(name, args, std::move(reply));
    };
    hooks.open_url = [](const std::string&) -> std::expected<void, std::string> { return {}; };
    auto built = shell::Shell::create(*ctx, std::move(hooks));
    ASSERT_TRUE(built) << built.error();
    shell_ = std::move(*built);
  }

  void TearDown() override {
    shell_.reset();
    xvfb_.reset();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // Runs an async function body in the page; its return value as text.
  std::string page_call(const std::string& body) { return test::page_call(shell_->web_view(), body, {}, 20s); }

  bool has_call(const std::string& name) {
    auto calls = commands_.snapshot();
    return std::find(calls.begin(), calls.end(), name) != calls.end();
  }

  fs::path root_;
  std::unique_ptr<test::Xvfb> xvfb_;
  std::unique_ptr<shell::Shell> shell_;
  FakeCommands commands_;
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
  EXPECT_EQ(order, (std::vector<std::string>{"unattended_get_mode", "unattended_get_mode", "disconnect_streaming",
                                             "start_signaling"}));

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
  EXPECT_TRUE(test::spin_until([&] {
    code = page_call("return document.getElementById('code').textContent");
    return code == "482 913 075";
  }, 10s)) << "code shown: " << code;
  EXPECT_EQ(page_call("return document.getElementById('status').textContent"), "Teknisyenin bağlanması bekleniyor…");
  EXPECT_EQ(page_call("return document.getElementById('code-expiry').textContent"), "Kalan süre 10:00");

  // A picture of the window for the test artefacts.
  const char* source_dir = std::getenv("TUVRA_SOURCE_DIR");
  if (source_dir) {
    fs::path dir = fs::path(source_dir) / "test-artifacts" / "page";
    fs::create_directories(dir);
    xvfb_->run("import -window root '" + (dir / "real-window.png").string() + "'");
  }
}

}  // namespace
