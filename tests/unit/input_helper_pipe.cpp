/*
 * Tests the controller's forwarding of commands to a helper over a Unix socket, with the test
 * playing the agent through listen_at, admit_next and the read helpers. A connection that the
 * agent admits first receives an init line with the screen rectangle, then one JSON line per
 * command; commands written there are not injected locally. When the connection fails in any
 * tested way, the command is injected through the recording engine instead: no listener,
 * forwarding off, an unadmitted or refused client, a server owned by another uid, a full backlog,
 * or a write past write_limit. A broken connection is logged once, and the next command reconnects
 * and resends init.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include "input/controller.hpp"
#include "platform/helper_listener.hpp"
#include "support/debug_log_capture.hpp"
#include "support/recording_engine.hpp"

using tuvra::Button;
using tuvra::InputCommand;
using tuvra::InputController;
using tuvra::InputEvent;
using Trace = std::vector<std::string>;

namespace {

int listen_at(const std::string& path, int backlog = 4) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // snprintf truncates a path longer than sun_path rather than overrunning it.
  std::snprintf(a.sun_path, sizeof(a.sun_path), "%s", path.c_str());
  // A failure is only recorded; the descriptor is returned either way.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(fd, backlog) != 0) {
    ADD_FAILURE() << "cannot listen at " << path;
  }
  return fd;
}

// The next client, taken on another thread and admitted as the agent admits
// one that passed its checks; the controller waits for that while connecting.
std::future<int> admit_next(int server) {
  return std::async(std::launch::async, [server] {
    int client = ::accept(server, nullptr, nullptr);
    // The future yields the accepted descriptor, or a negative value if accept failed, in which
    // case admission is not attempted.
    if (client >= 0 && !tuvra::platform::admit_helper_client(client)) ADD_FAILURE() << "cannot admit";
    return client;
  });
}

// Everything a client writes, read until it closes its end or `limit` passes.
std::string read_until_closed(int fd, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  std::string all;
  auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    // Polling in 50 ms slices keeps the deadline checked; a read of 0 means the peer closed its
    // end.
    if (::poll(&p, 1, 50) <= 0) continue;
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n <= 0) break;
    all.append(buf, static_cast<std::size_t>(n));
  }
  return all;
}

// Whatever has arrived so far, without waiting for the client to finish.
std::string read_available(int fd) {
  std::string all;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // Stops once 100 ms pass with nothing new, so "available" means what arrived before that quiet
    // gap.
    if (::poll(&p, 1, 100) <= 0) break;
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n <= 0) break;
    all.append(buf, static_cast<std::size_t>(n));
  }
  return all;
}

class HelperPipe : public ::testing::Test {
 protected:
  std::shared_ptr<InputController> make(bool forwarding,
                                        std::chrono::milliseconds limit = std::chrono::seconds(2)) {
    // Every controller uses the {-1920,0,1920,1080} rectangle that kInit describes; write_limit
    // bounds each write to the helper.
    return InputController::with_engine(std::make_unique<tuvra::test::RecordingEngine>(rec_),
                                        {-1920, 0, 1920, 1080}, forwarding,
                                        {.socket_path = path_, .write_limit = limit});
  }
  Trace injected() {
    std::lock_guard lock(rec_->mutex);
    return std::exchange(rec_->trace, {});
  }

  tuvra::test::DebugLogCapture log_;
  // The helper's socket is kept in the log's folder too.
  std::string path_ = (log_.dir() / "girdi.sock").string();
  std::shared_ptr<tuvra::test::RecordingEngine::Shared> rec_ =
      std::make_shared<tuvra::test::RecordingEngine::Shared>();
};

constexpr const char* kInit = R"({"type":"init","x_offset":-1920,"y_offset":0,"width":1920,"height":1080})"
                              "\n";
constexpr const char* kReleaseAllLine = R"({"type":"command","command":{"command":"release-all"}})"
                                        "\n";

TEST_F(HelperPipe, InitThenOneLinePerCommandByteForByte) {
  int server = listen_at(path_);
  auto admitted = admit_next(server);
  auto controller = make(true);
  int client = admitted.get();
  ASSERT_GE(client, 0);
  EXPECT_TRUE(controller->helper_connected());

  ASSERT_TRUE(
      controller->apply(InputCommand::apply(InputEvent::MouseButton{Button::Left, true})).has_value());
  ASSERT_TRUE(controller->apply(InputCommand::apply(InputEvent::MouseMove{0.5, 0.25})).has_value());
  ASSERT_TRUE(
      controller->apply(InputCommand::apply(InputEvent::Key{"KeyU", std::nullopt, false})).has_value());
  ASSERT_TRUE(controller->apply(InputCommand::release_all()).has_value());
  controller.reset();  // offers one more release-all, then closes

  // Moves are forwarded as raw fractions, not pixels, and an absent key is sent as null. The two
  // release-all lines come from the explicit command and from the reset.
  EXPECT_EQ(
      read_until_closed(client),
      std::string(kInit) +
          R"({"type":"command","command":{"command":"apply","event":{"kind":"mouse-button","button":"left","pressed":true}}})"
          "\n"
          R"({"type":"command","command":{"command":"apply","event":{"kind":"mouse-move","x":0.5,"y":0.25}}})"
          "\n"
          R"({"type":"command","command":{"command":"apply","event":{"kind":"key","code":"KeyU","key":null,"pressed":false}}})"
          "\n" +
          kReleaseAllLine + kReleaseAllLine);
  EXPECT_EQ(injected(), Trace{}) << "what the helper took is not injected here";
  EXPECT_EQ(log_.lines(), std::vector<std::string>{});
  ::close(client);
  ::close(server);
}

TEST_F(HelperPipe, AbsentHelperOrForwardingOffMeansLocalInjectionWithoutALogLine) {
  // Nothing listens at path_ yet, so the fraction 0,0 is injected locally as the rectangle's
  // origin.
  auto absent = make(true);
  EXPECT_FALSE(absent->helper_connected());
  ASSERT_TRUE(absent->apply(InputCommand::apply(InputEvent::MouseMove{0, 0})).has_value());
  EXPECT_EQ(injected(), Trace{"move -1920,0"});

  int server = listen_at(path_);
  auto off = make(false);
  auto refused = off->connect_helper();
  ASSERT_FALSE(refused.has_value());
  // The expected refusal message from connect_helper when forwarding is off.
  EXPECT_EQ(refused.error(), "yardımcı devre dışı");
  ASSERT_TRUE(off->apply(InputCommand::apply(InputEvent::MouseMove{1, 1})).has_value());
  EXPECT_EQ(injected(), Trace{"move -1,1079"});
  pollfd p{server, POLLIN, 0};
  // A zero-timeout poll answering 0 means no connection was ever queued on the server.
  EXPECT_EQ(::poll(&p, 1, 0), 0) << "forwarding off never connects";
  EXPECT_EQ(log_.lines(), std::vector<std::string>{});
  ::close(server);
}

TEST_F(HelperPipe, LostHelperIsLoggedOnceAndTheNextCommandReconnectsWithInit) {
  int server = listen_at(path_);
  auto admitted = admit_next(server);
  auto controller = make(true);
  int first = admitted.get();
  // Closing the client after init makes the next write fail.
  ASSERT_EQ(read_available(first), kInit);
  ::close(first);

  // The command whose write failed is injected here, and the connection is dropped.
  ASSERT_TRUE(
      controller->apply(InputCommand::apply(InputEvent::MouseButton{Button::Right, true})).has_value());
  EXPECT_EQ(injected(), Trace{"button Right down"});
  EXPECT_FALSE(controller->helper_connected());

  auto again = admit_next(server);
  ASSERT_TRUE(
      controller->apply(InputCommand::apply(InputEvent::MouseButton{Button::Right, false})).has_value());
  int second = again.get();
  EXPECT_EQ(
      read_available(second),
      std::string(kInit) +
          R"({"type":"command","command":{"command":"apply","event":{"kind":"mouse-button","button":"right","pressed":false}}})"
          "\n");
  EXPECT_EQ(injected(), Trace{});
  auto lines = log_.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "[input] yardımcı bağlantısı kesildi: Broken pipe");
  controller.reset();
  ::close(second);
  ::close(server);
}

// A connect succeeds before the agent has looked at the client. An agent
// that then refuses it (closes unread) or never answers must cost no command:
// each one is injected here, and nothing is logged, as with no agent at all.
TEST_F(HelperPipe, UnadmittedClientInjectsEveryCommandItself) {
  struct Case {
    const char* what;
    bool refuse;  // else the server takes the connections and says nothing
  };
  // A backlog of 16 lets repeated connect attempts queue without the server accepting.
  for (const Case c : {Case{"refusing agent", true}, Case{"silent agent", false}}) {
    SCOPED_TRACE(c.what);
    int server = listen_at(path_, 16);
    std::atomic<bool> done{false};
    std::vector<int> held;
    std::thread agent([&] {
      while (!done) {
        pollfd p{server, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        int client = ::accept(server, nullptr, nullptr);
        if (client < 0) continue;
        if (c.refuse) {
          ::close(client);
        } else {
          held.push_back(client);
        }
      }
    });
    auto controller = make(true);
    EXPECT_FALSE(controller->helper_connected());
    const InputCommand commands[] = {
        InputCommand::apply(InputEvent::Key{"ShiftLeft", "Shift", true}),
        InputCommand::apply(InputEvent::MouseButton{Button::Left, true}),
        InputCommand::apply(InputEvent::MouseMove{0.5, 0.5}),
        InputCommand::apply(InputEvent::MouseButton{Button::Left, false}),
        InputCommand::apply(InputEvent::Key{"ShiftLeft", "Shift", false}),
    };
    for (const auto& command : commands) {
      ASSERT_TRUE(controller->apply(command).has_value());
      EXPECT_FALSE(controller->helper_connected());
    }
    // 0.5 of the 1920-wide rectangle starting at -1920 gives -960.
    EXPECT_EQ(injected(), (Trace{"key Shift down", "button Left down", "move -960,540", "button Left up",
                                 "key Shift up"}));
    EXPECT_EQ(log_.lines(), std::vector<std::string>{});
    controller.reset();
    done = true;
    agent.join();
    for (int fd : held) ::close(fd);
    ::close(server);
    // Removing the socket file lets the next case bind the same path.
    std::filesystem::remove(path_);
  }
}

TEST_F(HelperPipe, ServerOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a server as another user";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  if (child == 0) {
    // The peer credentials of a local socket are taken when it starts listening.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof(a.sun_path), "%s", path_.c_str());
    // The child binds as root, changes to uid 65534, then listens, so the listener's peer
    // credentials carry 65534; the ready pipe tells the parent it is listening.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
        ::setresuid(65534, 65534, 65534) != 0 || ::listen(fd, 4) != 0) {
      ::_exit(1);
    }
    (void)!::write(ready[1], "x", 1);
    for (;;) {
      int c = ::accept(fd, nullptr, nullptr);
      // The loop takes connections until accept fails; the parent ends the child with SIGKILL and
      // waits for it.
      if (c < 0) ::_exit(0);
    }
  }
  char x;
  ASSERT_EQ(::read(ready[0], &x, 1), 1);

  auto controller = make(true);
  EXPECT_FALSE(controller->helper_connected());
  auto refused = controller->connect_helper();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "yardımcı soketinin sahibi güvenilir değil (uid 65534)");
  ASSERT_TRUE(controller->apply(InputCommand::apply(InputEvent::Key{"KeyA", "a", true})).has_value());
  EXPECT_EQ(injected(), Trace{"text a"});

  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
}

TEST_F(HelperPipe, HelperThatNeverReadsGivesLocalInjectionAfterTheLimit) {
  int server = listen_at(path_);
  auto admitted = admit_next(server);
  auto controller = make(true, std::chrono::milliseconds(100));
  int client = admitted.get();
  ASSERT_GE(client, 0);
  // Fill the socket until a write cannot finish; that command is injected here.
  const InputCommand wide = InputCommand::apply(InputEvent::Key{std::string(2000, 'K'), "a", true});
  int sent = 0;
  while (controller->helper_connected() && sent < 100000) {
    ASSERT_TRUE(controller->apply(wide).has_value());
    ++sent;
  }
  EXPECT_FALSE(controller->helper_connected());
  // Only the command whose write missed the 100 ms limit is injected locally.
  EXPECT_EQ(injected(), Trace{"text a"});
  EXPECT_EQ(log_.lines(), std::vector<std::string>{
                              "[input] yardımcı bağlantısı kesildi: yazma 100 ms içinde tamamlanamadı"});
  ::close(client);
  ::close(server);
}

TEST_F(HelperPipe, BusyServerDoesNotDelayInput) {
  // No one accepts and the backlog is full: the connect fails at once.
  int server = listen_at(path_, 0);
  std::vector<int> waiting;
  for (int i = 0; i < 8; ++i) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof(a.sun_path), "%s", path_.c_str());
    int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    waiting.push_back(fd);
    if (rc != 0) break;
  }
  auto controller = make(true);
  EXPECT_FALSE(controller->helper_connected());
  // The connect fails at once, so the move is injected locally without waiting.
  ASSERT_TRUE(controller->apply(InputCommand::apply(InputEvent::MouseMove{0.5, 0.5})).has_value());
  EXPECT_EQ(injected(), Trace{"move -960,540"});
  for (int fd : waiting) ::close(fd);
  ::close(server);
}

}  // namespace
