// ctest-timeout: 300
// A backend that sends a code of 10 MB, against the real window: the shell
// with the program's own commands and the embedded page, signalling to the
// loopback test backend. The code never reaches the page, the connection goes
// on, "Yeni kod" gets a new code, and the web process's peak resident memory
// stays under 400 MiB (the page itself peaks near 200 MiB here).
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>

#include "json/strict.hpp"
#include "session/dispatcher.hpp"
#include "session/states.hpp"
#include "shell/context.hpp"
#include "shell/main_thread.hpp"
#include "shell/web_shell.hpp"
#include "support/test_backend.hpp"
#include "support/web_view.hpp"
#include "support/xvfb.hpp"

namespace fs = std::filesystem;
using namespace tuvra;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kPeakLimitKiB = 400 * 1024;

// The "VmHWM" (peak resident set) of a process, in KiB.
std::optional<std::size_t> peak_resident_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (!line.starts_with("VmHWM:")) continue;
    std::size_t at = line.find_first_of("0123456789");
    std::size_t kib = 0;
    if (at == std::string::npos) return std::nullopt;
    std::from_chars(line.data() + at, line.data() + line.size(), kib);
    return kib;
  }
  return std::nullopt;
}

// The web engine's page process: a child of this process by that name.
std::optional<pid_t> web_process() {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string name = entry.path().filename();
    pid_t pid = 0;
    if (std::from_chars(name.data(), name.data() + name.size(), pid).ec != std::errc()) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    // "pid (comm) state ppid ...": the name may hold blanks, so read from its end.
    std::size_t close = text.rfind(')');
    if (close == std::string::npos || text.find("(WebKitWebProces") == std::string::npos) continue;
    char state = 0;
    long parent = 0;
    if (std::sscanf(text.c_str() + close + 1, " %c %ld", &state, &parent) == 2 && parent == ::getpid())
      return pid;
  }
  return std::nullopt;
}

std::optional<CommandContext> program;

}  // namespace

TEST(PageHugeCode, ACodeOfTenMegabytesLeavesThePageAndItsConnectionUsable) {
  fs::path root = test::make_private_home("tuvra-huge-code");
  test::Xvfb xvfb;
  xvfb.export_display();
  test::TestBackend backend;
  // Each connection's register gets the next code.
  std::atomic<int> registered{0};
  backend.on_text([&](const std::string& text) -> std::vector<std::string> {
    if (text.find("\"register\"") == std::string::npos) return {};
    const char* codes[] = {"111 222 333", "444 555 666", "777 888 999"};
    std::string code = codes[std::min(registered++, 2)];
    return {R"({"type":"code-assigned","code":")" + code + R"(","expiresInSec":600})"};
  });
  test::BackendEnvironment environment(backend);

  shell::mark_main_thread();
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  auto context = shell::generate_context();
  ASSERT_TRUE(context) << context.error();
  shell::ShellHooks hooks;
  hooks.dispatch = [](std::string_view name, const json::Json& args, Reply reply) {
    dispatch(*program, name, args, std::move(reply));
  };
  auto built = shell::Shell::create(*context, std::move(hooks));
  ASSERT_TRUE(built) << built.error();
  std::unique_ptr<shell::Shell> shell = std::move(*built);
  program = CommandContext{shell->app(), make_managed_states()};

  auto page = [&](const std::string& body) { return test::page_call(shell->web_view(), body, {}, 60s); };
  auto code_is = [&](const std::string& code) {
    return test::spin_until(
        [&] { return page("return document.getElementById('code').textContent") == code; }, 60s);
  };
  ASSERT_TRUE(code_is("111 222 333")) << "the first code never showed";
  auto first = backend.wait_for_connection(0);
  ASSERT_TRUE(first);
  std::optional<pid_t> web = web_process();
  ASSERT_TRUE(web) << "no web process among this process's children";

  first->send_text(R"({"type":"code-assigned","code":")" + std::string(10 << 20, '7') +
                   R"(","expiresInSec":600})");
  // A request sent after it on the same connection shows: the connection read past the long code.
  first->send_text(R"({"type":"peer-joined","viewerInfo":{"ipPrefix":"198.51.100","country":"DE"}})");
  EXPECT_TRUE(test::spin_until(
      [&] {
        return page("return document.getElementById('confirm-text').textContent").ends_with("198.51.100");
      },
      60s))
      << "the connection did not go on after the long code";
  // What the page shows is laid out and drawn.
  page("return String(document.getElementById('code').getBoundingClientRect().width)");
  test::spin_for(1s);
  EXPECT_EQ(page("const t = document.getElementById('code').textContent;"
                 " return t.length > 40 ? `a text of ${t.length} characters` : t"),
            "111 222 333");

  // The technician gives up: the code stays, and "Yeni kod" gets a new one.
  first->send_text(R"({"type":"relay","payload":{"kind":"bye"}})");
  EXPECT_TRUE(test::spin_until(
      [&] {
        return page("return String(document.getElementById('new-code-btn').getClientRects().length > 0)") ==
               "true";
      },
      60s));
  EXPECT_EQ(page("document.getElementById('new-code-btn').click(); return 'clicked'"), "clicked");
  EXPECT_TRUE(code_is("444 555 666")) << "\"Yeni kod\" gave no new code";
  EXPECT_EQ(page("return document.getElementById('status').textContent"),
            "Teknisyenin bağlanması bekleniyor…");

  auto peak = peak_resident_kib(*web);
  ASSERT_TRUE(peak);
  EXPECT_LT(*peak, kPeakLimitKiB) << "peak resident memory of the web process, KiB";
  std::printf("web process peak resident memory: %zu KiB\n", *peak);

  program.reset();
  shell.reset();
  std::error_code ec;
  fs::remove_all(root, ec);
}
