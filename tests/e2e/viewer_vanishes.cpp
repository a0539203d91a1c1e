// ctest-timeout: 400
// A viewer that holds keys and mouse buttons down and then vanishes: it closes
// its peer connection without a bye, or its browser freezes (SIGSTOP). The
// test plays the page as the page does it (on "failed" or "closed" the
// teardown at once, on "disconnected" after the 10 s grace) and checks with
// the X server that the program lets go of every key and button once it
// reports the loss (the watchdog's 5 s at most), before the page asks for a
// teardown, not when the grace runs out; that nothing is held again while the
// page waits out its grace, nor after the teardown; that the teardown answered
// within its bound, and that the next session streams. Everything runs in a
// network namespace of this test, on a private Xvfb.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <vector>

#include "support/adhoc_driver.hpp"
#include "support/debug_log_capture.hpp"
#include "support/file_environment.hpp"
#include "support/veth_environment.hpp"
#include "support/x11_probe.hpp"
#include "support/xvfb.hpp"

namespace tuvra {
namespace {

using namespace std::chrono_literals;
using json::Json;
using Clock = std::chrono::steady_clock;

constexpr const char* kSharerAddress = "10.77.0.1";
// The viewer's RTCP silence that counts as "disconnected", the page's grace,
// and the teardown's own bound, with room for a loaded machine.
constexpr auto kWatchdog = 5s;
constexpr auto kGrace = 10s;
constexpr auto kTeardownBound = 40s;
constexpr auto kSlack = 10s;

// Twelve named keys, Control, and letters that Control makes keys rather than text.
const char* const kHeldCodes[] = {"Escape",      "Tab",  "Enter",  "Space",    "Delete", "Backspace",
                                  "Home",        "End",  "PageUp", "PageDown", "Insert", "CapsLock",
                                  "ControlLeft", "KeyA", "KeyB",   "KeyC",     "KeyD",   "KeyE"};

const auto* const kNamespace = TUVRA_FILE_ENVIRONMENT(
    new test::VethNetnsEnvironment(std::string(kSharerAddress) + "/24", "10.77.0.2/24"));

// The browser and every process it started (renderer, network, GPU): WebRTC
// runs outside the first one, so a frozen browser is a frozen tree.
std::vector<pid_t> process_tree(pid_t root) {
  std::vector<pid_t> tree{root};
  for (std::size_t i = 0; i < tree.size(); ++i) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      const std::string name = entry.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream stat(entry.path() / "stat");
      std::string line;
      std::getline(stat, line);
      auto close = line.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(line.substr(close + 2));
      char state;
      pid_t parent = 0;
      rest >> state >> parent;
      if (parent == tree[i]) tree.push_back(static_cast<pid_t>(std::stoi(name)));
    }
  }
  return tree;
}

void signal_tree(pid_t root, int signal) {
  for (pid_t pid : process_tree(root)) ::kill(pid, signal);
}

class ViewerVanishes : public ::testing::Test {
 protected:
  void SetUp() override {
    log().clear();
    xvfb.export_display();
    xvfb.add_monitor("only", 640, 480, 0, 0);
    probe = std::make_unique<test::ProbeWindow>(xvfb.display());
    auto created = test::AdhocDriver::create();
    ASSERT_TRUE(created) << created.error();
    driver = std::move(*created);
  }
  void TearDown() override {
    if (HasFailure()) std::cerr << "diagnostic log:\n" << log().text();
    if (!driver) return;
    if (frozen) signal_tree(driver->viewer_pid(), SIGCONT);
    driver->finish();
  }

  Json eval(const std::string& js) { return driver->eval_or_fail(js); }
  std::string errors() const { return Json(driver->errors()).dump(); }

  void stream() {
    auto opened = driver->open_session();
    ASSERT_TRUE(opened) << opened.error();
    auto offered = driver->viewer_offers("{}");
    ASSERT_TRUE(offered) << offered.error();
    auto started = driver->start_streaming(0);
    ASSERT_TRUE(started) << started.error();
    ASSERT_TRUE(driver->pump([&] { return eval("viewer.pc.iceConnectionState") == "connected"; }))
        << "errors: " << errors();
    ASSERT_TRUE(driver->pump([&] {
      auto s = eval("viewer.stats()");
      return s["inbound"].is_object() && s["inbound"].value("framesDecoded", 0ull) > 0;
    })) << "no frame decoded";
  }

  // The page's answer to a viewer that stopped answering: the ICE state
  // decides between the teardown at once and the one after the grace.
  // Answers how long the teardown command took.
  Clock::duration page_ends_the_stream(std::size_t ice_states_before) {
    std::string state;
    auto seen = [&] {
      auto events = driver->app().events_named("ice-state");
      for (std::size_t i = ice_states_before; i < events.size(); ++i) {
        auto text = events[i].payload.get<std::string>();
        if (text == "failed" || text == "closed" || text == "disconnected") {
          state = text;
          return true;
        }
      }
      return false;
    };
    // Only the program is watched: a frozen browser answers nothing.
    EXPECT_TRUE(test::eventually(seen, kWatchdog + kSlack))
        << "no ice-state told the page the viewer is gone";
    // Held keys repeat into the focused window (the program's own, in real
    // use); they go up when the loss is reported, not only after the grace:
    // the page has not asked for the teardown yet.
    EXPECT_TRUE(test::eventually([&] { return nothing_held(); }, kGrace))
        << "input still held when the page learnt that the viewer is gone";
    reported = state;
    if (state == "disconnected") {
      // The page waits out its grace; a key pressed again meanwhile would
      // repeat until the teardown.
      EXPECT_FALSE(test::eventually([&] { return !nothing_held(); }, kGrace, 50ms))
          << held_text() << " again during the grace";
    }
    auto t0 = Clock::now();
    auto ended = driver->call("disconnect_streaming", {{"keepSignaling", true}}, kTeardownBound);
    EXPECT_TRUE(ended) << "disconnect_streaming did not answer: " << ended.error();
    return Clock::now() - t0;
  }

  bool nothing_held() const { return probe->keys_down().empty() && probe->buttons_down().empty(); }
  std::string held_text() const {
    return std::to_string(probe->keys_down().size()) + " keys and " +
           std::to_string(probe->buttons_down().size()) + " buttons held";
  }

  test::Xvfb xvfb{{.width = 800, .height = 600, .depth = 24, .extra_args = {"-br"}}};
  std::unique_ptr<test::ProbeWindow> probe;
  std::unique_ptr<test::AdhocDriver> driver;
  bool frozen = false;
  // The ICE state the page last acted on.
  std::string reported;
  // Opened before the first test and kept for the program's life.
  static test::DebugLogCapture& log() {
    static auto* capture = new test::DebugLogCapture();
    return *capture;
  }
};

TEST_F(ViewerVanishes, HeldInputIsReleasedAndTheNextSessionStreams) {
  struct Case {
    const char* how;
    bool freeze;  // SIGSTOP of the browser, else the peer connection closed without a bye
  };
  for (const Case& c : {Case{"closes its peer connection", false}, Case{"browser frozen", true}}) {
    SCOPED_TRACE(c.how);
    ASSERT_NO_FATAL_FAILURE(stream());
    eval("viewer.waitOpen('input')");
    for (const char* code : kHeldCodes) {
      std::string event = R"({"kind":"key","code":")" + std::string(code) + R"(","pressed":true})";
      eval("viewer.send('input', " + Json(event).dump() + ")");
    }
    for (const char* button : {"left", "right", "middle"}) {
      std::string event =
          R"({"kind":"mouse-button","button":")" + std::string(button) + R"(","pressed":true})";
      eval("viewer.send('input', " + Json(event).dump() + ")");
    }
    ASSERT_TRUE(test::eventually([&] {
      return probe->keys_down().size() >= std::size(kHeldCodes) && probe->buttons_down().size() == 3;
    })) << probe->keys_down().size()
        << " keys and " << probe->buttons_down().size() << " buttons held";

    auto ice_states_before = driver->app().events_named("ice-state").size();
    auto stopped_before = driver->app().events_named("streaming-stopped").size();
    auto vanished = Clock::now();
    if (c.freeze) {
      signal_tree(driver->viewer_pid(), SIGSTOP);
      frozen = true;
    } else {
      eval("viewer.pc.close()");
    }
    auto teardown = page_ends_the_stream(ice_states_before);
    EXPECT_LT(teardown, kTeardownBound);
    EXPECT_TRUE(test::eventually([&] { return nothing_held(); }, 2s)) << held_text() << " after the teardown";
    auto whole = Clock::now() - vanished;
    EXPECT_LT(whole, kWatchdog + kGrace + kSlack) << "held input outlived the grace";
    std::cout << c.how << ": \"" << reported << "\", teardown answered in "
              << std::chrono::duration_cast<std::chrono::milliseconds>(teardown).count() << " ms, "
              << std::chrono::duration_cast<std::chrono::milliseconds>(whole).count()
              << " ms after the viewer vanished\n";
    EXPECT_EQ(driver->app().events_named("streaming-stopped").size(), stopped_before + 1);
    if (frozen) {
      signal_tree(driver->viewer_pid(), SIGCONT);
      frozen = false;
    }
  }
  // The next session works.
  ASSERT_NO_FATAL_FAILURE(stream());
}

}  // namespace
}  // namespace tuvra
