#include "platform/input_desktop.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <future>
#include <memory>

#include "support/xvfb.hpp"

namespace {

using Attached = std::expected<void, std::string>;

// A hang would stop the whole run; this only turns one into a failure.
constexpr std::chrono::seconds kHangGuard{60};

// The server is continued whatever happens, or it could not be ended.
class Stopped {
 public:
  explicit Stopped(pid_t pid) : pid_(pid) { ::kill(pid_, SIGSTOP); }
  ~Stopped() { resume(); }
  void resume() {
    if (pid_ > 0) ::kill(pid_, SIGCONT);
    pid_ = -1;
  }

 private:
  pid_t pid_;
};

TEST(InputDesktop, AServerThatStopsAnsweringIsNotAliveUntilItAnswersAgain) {
  tuvra::test::Xvfb xvfb;
  xvfb.export_display();
  auto desktop = tuvra::platform::x11_input_desktop(std::chrono::milliseconds(200));
  ASSERT_TRUE(desktop->attach()) << "the display could not be opened";

  Stopped stopped(xvfb.pid());
  auto attached = std::async(std::launch::async, [&] { return desktop->attach(); });
  if (attached.wait_for(kHangGuard) != std::future_status::ready) {
    stopped.resume();
    attached.wait();
    FAIL() << "attach waited for a hung X server without end";
  }
  Attached silent = attached.get();
  ASSERT_FALSE(silent) << "a server that does not answer was taken for alive";
  EXPECT_EQ(silent.error(), "the X server does not answer");

  stopped.resume();
  Attached again = desktop->attach();
  EXPECT_TRUE(again) << "the server answers again, yet: " << again.error();
}

TEST(InputDesktop, AServerThatWentAwayIsReplacedByTheDisplayThatTakesInputNow) {
  auto first = std::make_unique<tuvra::test::Xvfb>();
  first->export_display();
  auto desktop = tuvra::platform::x11_input_desktop(std::chrono::milliseconds(200));
  ASSERT_TRUE(desktop->attach()) << "the display could not be opened";

  // Started first, so its number is not the one that becomes free (other
  // tests' servers may take that one).
  tuvra::test::Xvfb second;
  first.reset();
  second.export_display();
  Attached reopened = desktop->attach();
  EXPECT_TRUE(reopened) << "the new display was not opened: " << reopened.error();
}

}  // namespace
