#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "helper/client_connection.hpp"
#include "input/controller.hpp"
#include "support/patience.hpp"
#include "support/recording_engine.hpp"

using tuvra::InputCommand;
using tuvra::InputEvent;
using tuvra::PipeMessage;
using Trace = std::vector<std::string>;

namespace {

constexpr std::size_t kLimit = 1'048'576;

std::string pipe_init_line(std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h) {
  return tuvra::to_json(PipeMessage{PipeMessage::Init{x, y, w, h}}).dump() + "\n";
}
std::string pipe_command_line(InputCommand c) {
  return tuvra::to_json(PipeMessage{PipeMessage::Command{std::move(c)}}).dump() + "\n";
}
std::string pipe_move_line(double x, double y) {
  return pipe_command_line(InputCommand::apply(InputEvent::MouseMove{x, y}));
}
std::string control_line(bool pressed) {
  return pipe_command_line(InputCommand::apply(InputEvent::Key{"ControlLeft", "Control", pressed}));
}
std::string left_button_line(bool pressed) {
  return pipe_command_line(InputCommand::apply(InputEvent::MouseButton{tuvra::Button::Left, pressed}));
}

// Writes what the desktop does into the engines' trace, so its steps show
// in order with the injections.
class FakeDesktop final : public tuvra::platform::InputDesktop {
 public:
  explicit FakeDesktop(std::shared_ptr<tuvra::test::RecordingEngine::Shared> shared)
      : shared_(std::move(shared)) {}
  std::expected<void, std::string> attach() override {
    ++attaches;
    if (failing) return std::unexpected(std::string("no input desktop"));
    return {};
  }
  void close() override {
    std::lock_guard lock(shared_->mutex);
    shared_->trace.push_back("desktop closed");
  }
  std::atomic<bool> failing{false};
  std::atomic<int> attaches{0};

 private:
  std::shared_ptr<tuvra::test::RecordingEngine::Shared> shared_;
};

class HelperClientConnection : public ::testing::Test {
 protected:
  void SetUp() override {
    shared_ = std::make_shared<tuvra::test::RecordingEngine::Shared>();
    desktop_ = std::make_unique<FakeDesktop>(shared_);
    auto shared = shared_;
    auto created = std::make_shared<int>(0);
    tuvra::set_input_controller_defaults(
        {[shared, created]() -> std::expected<std::unique_ptr<tuvra::InputEngine>, std::string> {
           std::lock_guard lock(shared->mutex);
           shared->trace.push_back("engine " + std::to_string(++*created));
           return std::make_unique<tuvra::test::RecordingEngine>(shared);
         },
         {}});
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    server_ = fds[0];
    client_ = fds[1];
    serving_ = std::thread([this] {
      tuvra::helper::serve_client(server_, *desktop_);
      ended_ = true;
    });
  }
  void TearDown() override {
    disconnect();
    if (serving_.joinable()) serving_.join();
    ::close(server_);
    tuvra::set_input_controller_defaults({});
  }

  void send(const std::string& bytes) {
    std::size_t done = 0;
    bool failed = false;
    // Each pass sends what the socket takes; a full socket waits for the connection to read.
    tuvra::test::eventually([&] {
      ssize_t n = ::send(client_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) done += static_cast<std::size_t>(n);
      failed = n <= 0 && !(n < 0 && errno == EAGAIN);
      return done == bytes.size() || failed;
    });
    ASSERT_TRUE(done == bytes.size() && !failed)
        << "the connection stopped reading after " << done << " of " << bytes.size() << " bytes";
  }
  void disconnect() {
    if (client_ >= 0) ::close(client_);
    client_ = -1;
  }
  void wait_for_end() {
    serving_.join();
    ASSERT_TRUE(ended_);
  }
  // Until the trace ends with `last`; answers everything before it.
  Trace until(const std::string& last) {
    if (auto seen = shared_->trace_when([&](const Trace& t) { return !t.empty() && t.back() == last; }))
      return Trace(seen->begin(), seen->end() - 1);
    ADD_FAILURE() << "expected the trace to end with \"" << last
                  << "\", saw: " << ::testing::PrintToString(trace());
    return {};
  }
  // Until the connection has read every byte sent so far.
  void drained() {
    int queued = 1;
    ASSERT_TRUE(tuvra::test::eventually([&] {
      return ::ioctl(server_, FIONREAD, &queued) == 0 && queued == 0;
    })) << queued
        << " bytes unread";
  }
  // Until `count` messages (and connection ends) have tried to attach a desktop.
  void attached(int count) {
    tuvra::test::eventually([&] { return desktop_->attaches >= count; });
    ASSERT_EQ(desktop_->attaches, count);
  }
  Trace trace() {
    std::lock_guard lock(shared_->mutex);
    return shared_->trace;
  }

  std::shared_ptr<tuvra::test::RecordingEngine::Shared> shared_;
  std::unique_ptr<FakeDesktop> desktop_;
  int server_ = -1;
  int client_ = -1;
  std::thread serving_;
  std::atomic<bool> ended_{false};
};

TEST_F(HelperClientConnection, AppliesLinesInOrderWhateverTheReadsCutThemInto) {
  std::string init = pipe_init_line(100, 50, 1000, 500);
  // Each piece is read before the next is sent, so the reads cut the line there.
  send(init.substr(0, 7));
  drained();
  send(init.substr(7, 20));
  drained();
  send(init.substr(27));
  std::string crlf = pipe_move_line(0.5, 0.5);
  crlf.insert(crlf.size() - 1, "\r");
  send(pipe_move_line(0, 0) + crlf + left_button_line(true) + left_button_line(false) + pipe_move_line(1, 1));
  EXPECT_EQ(until("move 1099,549"),
            (Trace{"engine 1", "move 100,50", "move 600,300", "button Left down", "button Left up"}));
}

TEST_F(HelperClientConnection, DropsBadLinesAndCommandsBeforeInitAndGoesOn) {
  send(pipe_move_line(0.5, 0.5));
  send("\n");
  send(R"({"type":"init","x_offset":0,"y_offset":0,"width":10,"height":10}{"type":"init"})"
       "\n");
  send(R"({"type":"Init","x_offset":0,"y_offset":0,"width":10,"height":10})"
       "\n");
  send(std::string("\x00\xff\xfe garbage \x01", 14) + "\n");
  send(pipe_init_line(0, 0, 200, 100));
  send(R"({"type":"init","x_offset":0,"y_offset":0,"width":-300,"height":100})"
       "\n");
  send(R"({"type":"command","command":{"command":"apply","event":{"kind":"mouse-move","x":[],"y":0}}})"
       "\n");
  // The old rectangle is still the one in use.
  send(pipe_move_line(1, 1));
  EXPECT_EQ(until("move 199,99"), (Trace{"engine 1"}));
}

TEST_F(HelperClientConnection, ASecondInitMakesTheNewControllerBeforeTheOldOneLetsGo) {
  send(pipe_init_line(0, 0, 100, 100) + control_line(true));
  send(pipe_init_line(1000, 0, 100, 100) + pipe_move_line(0, 0));
  EXPECT_EQ(until("move 1000,0"), (Trace{"engine 1", "key Control down", "engine 2", "key Control up"}));
}

TEST_F(HelperClientConnection, ALeavingClientHasItsHeldInputReleased) {
  send(pipe_init_line(0, 0, 100, 100) + control_line(true) + left_button_line(true));
  until("button Left down");
  disconnect();
  wait_for_end();
  Trace t = trace();
  ASSERT_EQ(t.size(), 6u) << ::testing::PrintToString(t);
  // Released through the release-all on the attached desktop, before it is let go.
  EXPECT_EQ(Trace(t.begin() + 3, t.end()), (Trace{"button Left up", "key Control up", "desktop closed"}));
  EXPECT_TRUE(shared_->dropped);
}

TEST_F(HelperClientConnection, AFinalLineWithoutLineFeedIsNeverApplied) {
  send(pipe_init_line(0, 0, 100, 100) + pipe_move_line(0, 0));
  until("move 0,0");
  std::string last = left_button_line(true);
  last.pop_back();
  send(last);
  drained();
  disconnect();
  wait_for_end();
  EXPECT_EQ(trace(), (Trace{"engine 1", "move 0,0", "desktop closed"}));
}

TEST_F(HelperClientConnection, PendingBytesUpToTheLimitAreKeptAndOneMoreEndsTheConnection) {
  send(pipe_init_line(0, 0, 100, 100) + control_line(true));
  until("key Control down");
  // A line of exactly the limit, line feed included, is read (and dropped as invalid).
  send(std::string(kLimit - 1, 'x') + "\n");
  drained();
  send(pipe_move_line(0, 0));
  until("move 0,0");
  // One byte over the limit without a line feed ends the connection at once,
  // with the client still connected.
  send(std::string(kLimit + 1, 'y'));
  wait_for_end();
  EXPECT_EQ(trace(), (Trace{"engine 1", "key Control down", "move 0,0", "key Control up", "desktop closed"}));
}

TEST_F(HelperClientConnection, MessagesAreDroppedWhileNoDesktopCanBeAttached) {
  desktop_->failing = true;
  send(pipe_init_line(0, 0, 100, 100) + pipe_move_line(0, 0));
  attached(2);
  desktop_->failing = false;
  send(pipe_init_line(0, 0, 100, 100) + control_line(true));
  until("key Control down");
  desktop_->failing = true;
  // Neither the command nor the new rectangle gets through; the old controller stays.
  send(left_button_line(true) + pipe_init_line(500, 0, 100, 100));
  attached(6);
  desktop_->failing = false;
  send(pipe_move_line(1, 1));
  until("move 99,99");
  desktop_->failing = true;
  disconnect();
  wait_for_end();
  // Without a desktop at the end the release-all is skipped; dropping the
  // controller still lets go, after the desktop was closed.
  EXPECT_EQ(trace(),
            (Trace{"engine 1", "key Control down", "move 99,99", "desktop closed", "key Control up"}));
}

}  // namespace
