// ctest-timeout: 300
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "helper/agent.hpp"
#include "input/wire.hpp"
#include "support/helper_client.hpp"
#include "support/patience.hpp"
#include "support/temp_dir.hpp"
#include "support/x11_probe.hpp"
#include "support/xvfb.hpp"

using tuvra::Button;
using tuvra::InputCommand;
using tuvra::InputEvent;
namespace fs = std::filesystem;

namespace {

// Each command is the JSON of an apply command, ended by a newline so it goes to the client as one
// line; button and move below build theirs the same way.
std::string key(const char* code, const char* text, bool pressed) {
  return tuvra::to_json(InputCommand::apply(InputEvent::Key{code, text, pressed})).dump() + "\n";
}
std::string button(Button b, bool pressed) {
  return tuvra::to_json(InputCommand::apply(InputEvent::MouseButton{b, pressed})).dump() + "\n";
}
std::string move(double x, double y) {
  return tuvra::to_json(InputCommand::apply(InputEvent::MouseMove{x, y})).dump() + "\n";
}

// The agent on a private display, and the desktop program's input code as its client.
class HelperInjection : public ::testing::Test {
 protected:
  // The screen is wider than the 1920x1080 rectangle the sharer controls, so a monitor can be
  // added inside it; the client copy lives under a directory named with this process id, so
  // concurrent runs of the test keep apart.
  void SetUp() override {
    xvfb_ = std::make_unique<tuvra::test::Xvfb>(
        tuvra::test::Xvfb::Options{.width = 3200, .height = 1200, .depth = 24, .extra_args = {}});
    xvfb_->export_display();
    program_files_ = tuvra::test::helper_test_client_program().parent_path() /
                     ("helper-x11-" + std::to_string(::getpid()));
    installed_ = program_files_ / "Morvik Vodar" / "tuvra_sharer";
    tuvra::test::install_helper_test_client(installed_);

    config_.socket_path = (runtime_ / "MorvikVodarGirdi").string();
    // Both the agent's own session and the session of any client pid report "s1", so the client
    // counts as being in the agent's session.
    config_.own_session = [] { return std::optional<std::string>("s1"); };
    config_.inspector.session = [](pid_t) -> std::expected<std::optional<std::string>, std::string> {
      return std::string("s1");
    };
    // The path is held by a shared_ptr that each copy of the lambda shares, so the c_str it
    // returns stays valid for as long as the agent keeps a copy of getenv; only "ProgramFiles" is
    // answered, every other name reads as unset.
    auto program_files = std::make_shared<std::string>(program_files_.string());
    config_.getenv = [program_files](const char* name) -> const char* {
      return std::string_view(name) == "ProgramFiles" ? program_files->c_str() : nullptr;
    };
    // TearDown clears serving_, and agent_done_ tells its loop when run_agent has returned.
    config_.keep_serving = [this] { return serving_.load(); };
    agent_ = std::thread([this] {
      tuvra::helper::run_agent(config_);
      agent_done_ = true;
    });
    // The tests connect at once, so SetUp waits up to ten seconds for the socket to listen; a
    // failed assert here skips the test body.
    ASSERT_TRUE(tuvra::test::eventually(
        [&] { return tuvra::test::unix_socket_listening(config_.socket_path); }, std::chrono::seconds(10)));
  }
  void TearDown() override {
    serving_ = false;
    // A client wakes the agent from its accept; it is turned away and ends by
    // itself, however long a loaded machine takes to start it.
    while (agent_.joinable() && !agent_done_) {
      tuvra::test::HelperClientProcess poke({tuvra::test::helper_test_client_program(),
                                             {"raw", config_.socket_path},
                                             std::nullopt,
                                             std::nullopt});
      poke.close_input();
      (void)poke.wait(std::chrono::seconds(30));
    }
    if (agent_.joinable()) agent_.join();
    fs::remove_all(program_files_);
  }
  // The rectangle arguments are the 1920x1080 area at the origin; "abrupt" has the client leave
  // without a release-all, as the second test relies on.
  std::unique_ptr<tuvra::test::HelperClientProcess> sharer(bool abrupt) {
    std::vector<std::string> args{"controller", config_.socket_path, "0", "0", "1920", "1080"};
    if (abrupt) args.push_back("abrupt");
    return std::make_unique<tuvra::test::HelperClientProcess>(
        tuvra::test::HelperClientProcess::Options{installed_, args, std::nullopt, std::nullopt});
  }
  // Every command went to the agent, none was injected by the client itself.
  void forward(tuvra::test::HelperClientProcess& client, const std::vector<std::string>& commands) {
    // A reply is read after each send, so the commands reach the agent one at a time and in order,
    // and a failure names its command.
    for (const auto& command : commands) {
      client.send(command);
      EXPECT_EQ(client.read_line(), "forwarded") << command;
    }
  }

  std::unique_ptr<tuvra::test::Xvfb> xvfb_;
  tuvra::test::TempDir runtime_dir_{"helper-x11"};
  // A reference into runtime_dir_, valid only because runtime_dir_ is declared, and so built,
  // before it.
  const fs::path& runtime_ = runtime_dir_.path();
  fs::path program_files_;
  fs::path installed_;
  tuvra::helper::AgentConfig config_;
  // Atomic because the agent thread reads it through keep_serving while TearDown writes it on the
  // test thread.
  std::atomic<bool> serving_{true};
  // Set by the agent thread once run_agent returns; TearDown's loop polls it.
  std::atomic<bool> agent_done_{false};
  std::thread agent_;
};

using tuvra::test::eventually;

TEST_F(HelperInjection, ForwardedInputReachesTheDisplay) {
  xvfb_->add_monitor("left", 1920, 1080, 0, 0);
  tuvra::test::ProbeWindow probe(xvfb_->display());
  auto client = sharer(false);
  forward(*client, {
                       move(0.25, 0.5),
                       key("KeyH", "h", true),
                       key("KeyH", "h", false),
                       key("ShiftLeft", "Shift", true),
                       key("KeyI", "I", true),
                       key("KeyI", "I", false),
                       key("ShiftLeft", "Shift", false),
                       key("Digit1", "1", true),
                       key("Digit1", "1", false),
                       button(Button::Left, true),
                       button(Button::Left, false),
                   });
  EXPECT_EQ(probe.wait_for_text(3), "hI1");
  // The one left click shows as X button 1.
  EXPECT_EQ(probe.wait_for_buttons(1), std::vector<int>{1});
  // The move of 0.25, 0.5 on the 1920x1080 monitor at the origin: 0.25 × 1920 = 480 and 0.5 × 1080
  // = 540.
  EXPECT_EQ(probe.pointer(), (std::pair<int, int>{480, 540}));
  client->close_input();
  EXPECT_EQ(client->wait(), 0);
}

TEST_F(HelperInjection, HeldInputIsReleasedWhenTheClientVanishes) {
  tuvra::test::ProbeWindow probe(xvfb_->display());
  auto client = sharer(true);
  forward(*client, {key("ControlLeft", "Control", true), key("ShiftRight", "Shift", true),
                    button(Button::Middle, true)});
  // The agent's presses reach the display: two keys and the middle button stay down until
  // something lets go of them.
  ASSERT_TRUE(eventually([&] { return probe.keys_down().size() == 2 && probe.buttons_down().size() == 1; }))
      << "keys down: " << probe.keys_down().size() << ", buttons down: " << probe.buttons_down().size();
  // The client leaves without a release-all.
  client->close_input();
  EXPECT_EQ(client->wait(), 0);
  // Nothing sent a release, so the agent itself let go of all three once the client was gone.
  EXPECT_TRUE(eventually([&] { return probe.keys_down().empty() && probe.buttons_down().empty(); }))
      << "still down: " << probe.keys_down().size() << " keys, " << probe.buttons_down().size() << " buttons";
}

}  // namespace
