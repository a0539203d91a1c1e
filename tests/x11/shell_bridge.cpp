// ctest-timeout: 300
// The web-view shell under a private X server: page loading from the custom
// scheme with its policy, the command bridge against a fake command table,
// the ordered event FIFO, the settings store, shell-open and the navigation
// and permission rules.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "json/strict.hpp"
#include "session/app_info.hpp"
#include "session/signaling.hpp"
#include "shell/asset_server.hpp"
#include "shell/main_thread.hpp"
#include "shell/web_shell.hpp"
#include "support/file_environment.hpp"
#include "support/web_view.hpp"
#include "support/xvfb.hpp"
#include "unattended/events.hpp"

namespace fs = std::filesystem;
using namespace tuvra;
using namespace std::chrono_literals;

namespace {

// The test page: its inline style carries the nonce placeholder that the serve hook swaps for a
// fresh nonce, its inline script carries none, and the #ext link, padded by that style, is what
// the real click test aims at.
constexpr std::string_view kTestPage = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>start</title>
<style nonce="__TUVRA_STYLE_NONCE__">body { margin: 0; font: 16px sans-serif; } #ext { display: block; padding: 20px; }</style>
<script>window.__inlineRan = true;</script>
<script type="module" src="/test.js"></script>
</head><body><a id="ext" href="https://example.org/clicked">a link that leaves the page</a>
<div id="styled">x</div></body></html>)";

// Served as /test.js. It keeps invoke and listen on window for page_call bodies, and it sets the
// title to "ready" only once listening to "ev" has resolved, which is what each test's SetUp waits
// for.
constexpr std::string_view kTestScript = R"(import { invoke, listen } from '/assets/bridge.js';
window.__got = [];
window.__early = [];
window.__invoke = invoke;
window.__listen = listen;
listen('ev', (e) => window.__got.push(e.payload)).then(() => { document.title = 'ready'; });
)";

// Filled by the serve and open_url hooks while the tests read it, so every access takes mutex.
// opened holds the addresses handed to the opener, and commands holds each served path.
struct Recorder {
  std::mutex mutex;
  std::vector<std::string> opened;
  std::vector<std::string> commands;
};

// The program's own commands, answered by the real dispatcher.
std::optional<CommandContext> program_commands;

// Names the real dispatcher knows go to it, but only once program_commands is set. The rest get
// fixed test answers or the shell's unknown-command text, e.g. "nope" gives "Command nope not
// found".
void fake_dispatch(std::string_view name, const json::Json& args, Reply reply) {
  if (program_commands && is_command(name)) {
    dispatch(*program_commands, name, args, std::move(reply));
  } else if (name == "value") {
    reply(json::Json{{"text", "Ğüşİıöç \"quoted\" </script>"}, {"n", 7}});
  } else if (name == "null") {
    reply(json::Json(nullptr));
  } else if (name == "fails") {
    reply(std::unexpected(std::string("kaputt — \"nicht\" gut")));
  } else if (name == "echo") {
    reply(args);
  } else if (name == "worker") {
    // The reply comes from a detached thread 30 ms later, so the bridge must take answers from off
    // the main thread.
    std::thread([reply = std::move(reply)]() mutable {
      std::this_thread::sleep_for(30ms);
      reply(json::Json("from a worker"));
    }).detach();
  } else if (name == "dropped") {
    // The reply is moved into a local that is destroyed without being called; the page then sees
    // "command ended without an answer".
    std::thread([r = std::move(reply)]() mutable { auto gone = std::move(r); }).detach();
  } else {
    reply(std::unexpected(shell::unknown_command_text(name)));
  }
}

// One X server, one GTK and one shell serve the whole file. The display is exported before
// gtk_init_check, and the window's page is set before Shell::create.
class ShellEnv : public ::testing::Environment {
 public:
  void SetUp() override {
    root = test::make_private_home("tuvra-shell-test");
    xvfb = std::make_unique<test::Xvfb>();
    xvfb->export_display();
    shell::mark_main_thread();
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    auto ctx = shell::generate_context();
    ASSERT_TRUE(ctx) << ctx.error();
    // Points the window at the test page served by the hook below instead of the generated page.
    ctx->window.page = "/test.html";
    // The real asset server answers every path but the two test files, e.g. /assets/bridge.js,
    // which the test script imports.
    auto real = std::make_shared<shell::AssetServer>(ctx->page_files);
    shell::ShellHooks hooks;
    hooks.dispatch = fake_dispatch;
    // Each path is recorded before it is answered, including the ones passed on to the real
    // server.
    hooks.serve = [real, this](std::string_view path) {
      {
        std::lock_guard lock(recorder.mutex);
        recorder.commands.push_back(std::string(path));
      }
      if (path == "/test.html") {
        // A new nonce goes into both the body and the policy, so the nonce'd style applies while
        // the inline script without one stays blocked.
        std::string nonce = shell::new_style_nonce();
        std::string body(kTestPage);
        // The page must hold the placeholder; otherwise find gives npos and std::string::replace
        // throws std::out_of_range.
        body.replace(body.find(shell::kStyleNoncePlaceholder), shell::kStyleNoncePlaceholder.size(), nonce);
        return shell::AssetResponse{200, "text/html; charset=utf-8", body,
                                    shell::content_security_policy(nonce)};
      }
      if (path == "/test.js") {
        // The script gets the policy without a nonce; as an external module it loads from the
        // scheme all the same.
        return shell::AssetResponse{200, "text/javascript; charset=utf-8", std::string(kTestScript),
                                    shell::content_security_policy()};
      }
      return real->serve(path);
    };
    // Stands in for the desktop opener. It records the address and always succeeds, so tests check
    // what would have been opened.
    hooks.open_url = [this](const std::string& url) -> std::expected<void, std::string> {
      std::lock_guard lock(recorder.mutex);
      recorder.opened.push_back(url);
      return {};
    };
    auto built = shell::Shell::create(*ctx, std::move(hooks));
    ASSERT_TRUE(built) << built.error();
    shell = std::move(*built);
    // ctx is moved only after create has used it.
    context = std::move(*ctx);
    // This needs shell->app(), so it comes after the shell exists; until then fake_dispatch routes
    // no name to the real dispatcher.
    program_commands = CommandContext{shell->app(), make_managed_states()};
    // Emitted before the page exists: held until the page listens for "early".
    for (int i = 0; i < 3; ++i) shell->app()->emit("early", json::Json{{"i", i}});
  }
  // The reverse of SetUp: the commands go before the shell whose app they hold, the shell before
  // the X server it draws on, and then the private home.
  void TearDown() override {
    program_commands.reset();
    shell.reset();
    xvfb.reset();
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  fs::path root;
  std::unique_ptr<test::Xvfb> xvfb;
  std::optional<shell::AppContext> context;
  std::unique_ptr<shell::Shell> shell;
  Recorder recorder;
};

// Every helper and test below reaches the shell, X server and recorder through env.
ShellEnv* const env = TUVRA_FILE_ENVIRONMENT(new ShellEnv);

using test::spin_for;
using test::spin_until;

// Runs an async function body in the page and returns the JSON text it returns.
std::string page_call(const std::string& body, const json::Json& args = json::Json::object()) {
  // No timeout is passed here, so test::page_call's default applies.
  return test::page_call(env->shell->web_view(), body, args);
}

// invoke(name, args) in the page: {"ok": value} or {"err": text}.
json::Json invoke(const std::string& name, const json::Json& args = json::Json::object()) {
  // Name and args travel as page_call arguments rather than being spliced into the script text. A
  // rejected invoke is caught, so invoke("fails") gives {"err": "kaputt — \"nicht\" gut"}.
  std::string text = page_call(
      "try { return JSON.stringify({ ok: await window.__invoke(JSON.parse(name), JSON.parse(args)) }); }"
      " catch (e) { return JSON.stringify({ err: e }); }",
      json::Json{{"name", name}, {"args", args}});
  // Text that does not parse fails the test, and an empty Json is returned, which no expected
  // value below equals.
  auto parsed = json::parse(text);
  EXPECT_TRUE(parsed) << text;
  return parsed ? *parsed : json::Json();
}

// webkit_web_view_get_title returns NULL until the page has a title; that becomes an empty string
// so comparisons still work.
std::string title() {
  const char* t = webkit_web_view_get_title(env->shell->web_view());
  return t ? t : "";
}

class ShellBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(env->shell);
    // Waiting for "ready" makes sure the bridge and the "ev" listener exist before any test talks
    // to the page.
    ASSERT_TRUE(spin_until([] { return title() == "ready"; }, 30s)) << "page title: " << title();
  }
};

}  // namespace

TEST_F(ShellBridge, PageComesFromTheSchemeWithItsPolicy) {
  const char* uri = webkit_web_view_get_uri(env->shell->web_view());
  EXPECT_STREQ(uri, "tuvra://app/test.html");
  // The inline script has no nonce, so the policy must keep it from setting __inlineRan.
  EXPECT_EQ(page_call("return String(window.__inlineRan);"), "undefined")
      << "an inline script without a nonce must not run";
  EXPECT_EQ(page_call("return getComputedStyle(document.getElementById('ext')).paddingTop;"), "20px")
      << "the nonce'd inline style sheet applies";
  EXPECT_EQ(page_call("return String(window.isSecureContext);"), "true");
  // A fetch to an outside host must be refused by the page's policy, so only the catch branch can
  // answer.
  EXPECT_EQ(page_call("try { await fetch('https://example.org/'); return 'fetched'; }"
                      " catch (e) { return 'blocked'; }"),
            "blocked");
}

TEST_F(ShellBridge, CommandsAnswerValuesNullErrorsAndUnknownNames) {
  // Non-ASCII letters, quotes and "</script>" must come back unchanged through the bridge.
  EXPECT_EQ(invoke("value"), (json::Json{{"ok", {{"text", "Ğüşİıöç \"quoted\" </script>"}, {"n", 7}}}}));
  EXPECT_EQ(invoke("null"), (json::Json{{"ok", nullptr}}));
  EXPECT_EQ(invoke("fails"), (json::Json{{"err", "kaputt — \"nicht\" gut"}}));
  EXPECT_EQ(invoke("nope"), (json::Json{{"err", "Command nope not found"}}));
  // A plugin-style name that is not in the table is as unknown as any other name.
  EXPECT_EQ(invoke("plugin:opener|open_url", {{"url", "https://example.org/"}}),
            (json::Json{{"err", "Command plugin:opener|open_url not found"}}));
  // U+2028, "</script>", quotes and backslashes break naive embedding in script text; echo must
  // return them equal.
  json::Json args = {
      {"s", "line\u2028sep </script> ' \" \\"}, {"n", -3}, {"f", 1.5}, {"list", {1, {{"a", nullptr}}}}};
  EXPECT_EQ(invoke("echo", args), (json::Json{{"ok", args}}));
}

TEST_F(ShellBridge, AnswersFromOtherThreadsAndUnansweredCalls) {
  EXPECT_EQ(invoke("worker"), (json::Json{{"ok", "from a worker"}}));
  EXPECT_EQ(invoke("dropped"), (json::Json{{"err", "command ended without an answer"}}));
  // Several calls in flight at once each get their own answer.
  std::string text = page_call(
      "const r = await Promise.all([window.__invoke('worker'), window.__invoke('null'), "
      "window.__invoke('worker')]);"
      " return JSON.stringify(r);");
  // Answers are matched to their calls, not to arrival order: null answers first yet keeps its
  // middle slot.
  EXPECT_EQ(text, R"(["from a worker",null,"from a worker"])");
}

TEST_F(ShellBridge, ThousandEventsFromSeveralThreadsArriveInOrderAndIntact) {
  page_call("window.__got = []; return 'ok';");
  const std::string tricky = "\"q\" </script> <!-- \u2028\u2029 ĞğÜüŞşİıÖöÇç \\ ' ${x}";
  constexpr int kThreads = 4, kPerThread = 250;
  std::vector<std::thread> threads;
  App app = env->shell->app();
  for (int t = 0; t < kThreads; ++t) {
    // Each thread emits its i in rising order. The threads interleave freely, so the check below
    // tracks order per thread only.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) app->emit("ev", json::Json{{"t", t}, {"i", i}, {"s", tricky}});
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_TRUE(spin_until([] { return page_call("return String(window.__got.length);") == "1000"; }, 30s))
      << "received " << page_call("return String(window.__got.length);");
  auto got = json::parse(page_call("return JSON.stringify(window.__got);"));
  ASSERT_TRUE(got);
  // next[t] is the i expected next from thread t, starting at 0; after i 0..4 from thread 2,
  // next[2] is 5.
  std::map<int, int> next;
  for (const auto& e : *got) {
    int t = e["t"].get<int>(), i = e["i"].get<int>();
    EXPECT_EQ(i, next[t]) << "thread " << t << " out of order";
    next[t] = i + 1;
    ASSERT_EQ(e["s"].get<std::string>(), tricky);
  }
  // With every thread at 250, none was lost: 4 × 250 gives the 1000 awaited above.
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kPerThread);

  // From one thread the page sees exactly the emit order.
  page_call("window.__got = []; return 'ok';");
  for (int i = 0; i < 200; ++i) app->emit("ev", json::Json(i));
  ASSERT_TRUE(spin_until([] { return page_call("return String(window.__got.length);") == "200"; }));
  std::string expected = "[";
  for (int i = 0; i < 200; ++i) expected += (i ? "," : "") + std::to_string(i);
  EXPECT_EQ(page_call("return JSON.stringify(window.__got);"), expected + "]");
}

TEST_F(ShellBridge, EventsBeforeTheListenerAreHeldThenDeliveredInOrder) {
  // The three "early" events emitted in SetUp, before the page existed, must arrive now, in emit
  // order.
  page_call("await window.__listen('early', (e) => window.__early.push(e.payload)); return 'ok';");
  ASSERT_TRUE(spin_until([] { return page_call("return String(window.__early.length);") == "3"; }));
  EXPECT_EQ(page_call("return JSON.stringify(window.__early);"), R"([{"i":0},{"i":1},{"i":2}])");

  // After the page gives a name up, its events are neither delivered nor held.
  page_call(
      "const off = await window.__listen('gone', () => { window.__goneSeen = true; }); off(); return 'ok';");
  // The pause lets the removal settle before the emit, so a late "gone" cannot be taken for a held
  // event.
  spin_for(100ms);
  env->shell->app()->emit("gone", json::Json(1));
  spin_for(200ms);
  EXPECT_EQ(page_call("return String(window.__goneSeen);"), "undefined");
}

// The page sees each record's members in the record's fixed order; a relayed
// value is generic and keeps the sorted order it is written in.
TEST_F(ShellBridge, RecordsReachThePageInTheirFixedMemberOrder) {
  // The monitor entries' keys must come in this fixed order, not sorted.
  EXPECT_EQ(page_call("const m = await window.__invoke('list_monitors');"
                      " return JSON.stringify(m.map((entry) => Object.keys(entry)));"),
            R"([["id","title","x","y","width","height"]])");
  // Both versions equal kVersion, so available is false; download_url is kViewerPageUrl.
  EXPECT_EQ(page_call("return JSON.stringify(await window.__invoke('check_for_update'));"),
            fmt::format(R"({{"available":false,"current":"{0}","latest":"{0}","download_url":"{1}"}})",
                        kVersion, kViewerPageUrl));

  page_call(
      "window.__records = [];"
      " const keep = (e) => window.__records.push(e.event + ' ' + JSON.stringify(e.payload));"
      " await window.__listen('unattended-event', keep); await window.__listen('relay', keep);"
      " return 'ok';");
  App app = env->shell->app();
  app->emit(kUnattendedEvent, unattended_event_payload({"connected", "dev-7", std::nullopt}));
  app->emit(kUnattendedEvent, unattended_event_payload({"needs-confirm", std::nullopt, 7}));
  // A raw signaling message goes through handle_incoming; the relayed payload keeps the sorted key
  // order shown in the expected text.
  handle_incoming(R"({"type":"relay","payload":{"kind":"ice","candidate":)"
                  R"({"usernameFragment":"u","sdpMid":"0","sdpMLineIndex":0,"candidate":"candidate:1"}}})",
                  *app);
  ASSERT_TRUE(spin_until([] { return page_call("return String(window.__records.length);") == "3"; }))
      << page_call("return JSON.stringify(window.__records);");
  auto records = json::parse(page_call("return JSON.stringify(window.__records);"));
  ASSERT_TRUE(records);
  EXPECT_EQ(*records, json::Json::array({
                          R"(unattended-event {"kind":"connected","deviceId":"dev-7"})",
                          R"(unattended-event {"kind":"needs-confirm","confirmId":7})",
                          R"(relay {"payload":{"candidate":{"candidate":"candidate:1","sdpMLineIndex":0,)"
                          R"("sdpMid":"0","usernameFragment":"u"},"kind":"ice"}})",
                      }));
}

TEST_F(ShellBridge, SettingsStoreKeepsValuesInTheDataFolder) {
  // A key that was never set gives null, not an error.
  EXPECT_EQ(invoke("plugin:store|get", {{"key", "largeCode"}}), (json::Json{{"ok", nullptr}}));
  json::Json peers =
      json::Json::array({{{"ipPrefix", "203.0.113"}, {"label", "Teknisyen"}, {"addedAt", 1700000000000}}});
  EXPECT_EQ(invoke("plugin:store|set", {{"key", "trustedPeers"}, {"value", peers}}),
            (json::Json{{"ok", nullptr}}));
  EXPECT_EQ(invoke("plugin:store|set", {{"key", "largeCode"}, {"value", true}}),
            (json::Json{{"ok", nullptr}}));
  EXPECT_EQ(invoke("plugin:store|save"), (json::Json{{"ok", nullptr}}));
  EXPECT_EQ(invoke("plugin:store|get", {{"key", "trustedPeers"}}), (json::Json{{"ok", peers}}));

  // The store writes a file under the private home's data folder, in a folder named by
  // kAppIdentifier.
  fs::path file = env->root / "data" / std::string(kAppIdentifier) / "tuvra-settings.json";
  std::ifstream in(file);
  ASSERT_TRUE(in) << file;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto stored = json::parse(text);
  ASSERT_TRUE(stored) << text;
  EXPECT_EQ(*stored, (json::Json{{"trustedPeers", peers}, {"largeCode", true}}));
  // A get without "key" fails with the argument check's full text.
  EXPECT_EQ(
      invoke("plugin:store|get", {}),
      (json::Json{{"err",
                   "invalid args `key` for command `plugin:store|get`: command plugin:store|get missing "
                   "required key key"}}));
}

TEST_F(ShellBridge, ShellOpenAllowsExactlyTheTwoAddresses) {
  {
    std::lock_guard lock(env->recorder.mutex);
    env->recorder.opened.clear();
  }
  EXPECT_EQ(invoke("plugin:shell|open", {{"path", std::string(kViewerPageUrl)}}),
            (json::Json{{"ok", nullptr}}));
  EXPECT_EQ(invoke("plugin:shell|open", {{"path", std::string(kSourceUrl)}}), (json::Json{{"ok", nullptr}}));
  // Near misses are each refused and never reach the opener: a trailing slash, a query, an
  // upper-case scheme, a file address, another host and a leading blank.
  for (std::string bad :
       {std::string(kViewerPageUrl) + "/", std::string(kViewerPageUrl) + "?x=1",
        std::string("HTTPS://") + std::string(kWebHost) + "/vodar", std::string("file:///etc/passwd"),
        std::string("https://evil.example/vodar"), std::string(" ") + std::string(kSourceUrl)}) {
    EXPECT_EQ(invoke("plugin:shell|open", {{"path", bad}}),
              (json::Json{{"err", "shell open: address not allowed"}}))
        << bad;
  }
  std::lock_guard lock(env->recorder.mutex);
  // Only the two allowed addresses were recorded, in call order.
  EXPECT_EQ(env->recorder.opened,
            (std::vector<std::string>{std::string(kViewerPageUrl), std::string(kSourceUrl)}));
}

TEST_F(ShellBridge, NavigationAwayAndWebPermissionsAreRefused) {
  {
    std::lock_guard lock(env->recorder.mutex);
    env->recorder.opened.clear();
  }
  // Neither the navigation nor the popup may replace the page or reach the opener.
  page_call("location.href = 'https://example.org/away'; return 'ok';");
  page_call("window.open('https://example.org/popup'); return 'ok';");
  // The pause gives a navigation that went through time to show in the URI.
  spin_for(500ms);
  EXPECT_STREQ(webkit_web_view_get_uri(env->shell->web_view()), "tuvra://app/test.html");
  EXPECT_EQ(title(), "ready") << "the page was replaced";
  {
    std::lock_guard lock(env->recorder.mutex);
    // The message is evaluated only on failure, so front() runs only when opened is not empty.
    EXPECT_TRUE(env->recorder.opened.empty()) << env->recorder.opened.front();
  }

  std::string geo = page_call(
      "return await new Promise((resolve) => {"
      "  navigator.geolocation.getCurrentPosition(() => resolve('granted'), (e) => resolve('denied:' + "
      "e.code));"
      "  setTimeout(() => resolve('no answer'), 5000); });");
  // Code 1 is the Geolocation API's PERMISSION_DENIED; the 5 s timer tells a silent engine apart
  // from a refusal.
  EXPECT_EQ(geo, "denied:1");
  EXPECT_EQ(page_call("return await Notification.requestPermission();"), "denied");
}

TEST_F(ShellBridge, AClickedExternalLinkGoesToTheDesktopBrowser) {
  {
    std::lock_guard lock(env->recorder.mutex);
    env->recorder.opened.clear();
  }
  // A real click, through the X server, on the link at the top of the page.
  gtk_window_move(env->shell->window(), 0, 0);
  spin_for(300ms);
  auto rect = json::parse(page_call(
      "const r = document.getElementById('ext').getBoundingClientRect();"
      " return JSON.stringify({ x: Math.round(r.left + 10), y: Math.round(r.top + r.height / 2) });"));
  ASSERT_TRUE(rect);
  gint ox = 0, oy = 0;
  // Screen position is the web view's GDK window origin plus the link's place in the page, 10 px
  // in from its left edge.
  gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(env->shell->web_view())), &ox, &oy);
  std::string cmd = "xdotool mousemove " + std::to_string(ox + (*rect)["x"].get<int>()) + " " +
                    std::to_string(oy + (*rect)["y"].get<int>()) + " click 1";
  // xdotool runs on its own thread because spin_until must keep the main loop serving the click.
  std::thread clicker([&] { EXPECT_EQ(env->xvfb->run(cmd), 0); });
  bool opened = spin_until([] {
    std::lock_guard lock(env->recorder.mutex);
    return !env->recorder.opened.empty();
  });
  clicker.join();
  ASSERT_TRUE(opened) << "the click did not reach the opener";
  std::lock_guard lock(env->recorder.mutex);
  EXPECT_EQ(env->recorder.opened, (std::vector<std::string>{"https://example.org/clicked"}));
  // The click went to the opener; the web view itself stayed on the test page.
  EXPECT_STREQ(webkit_web_view_get_uri(env->shell->web_view()), "tuvra://app/test.html");
}
