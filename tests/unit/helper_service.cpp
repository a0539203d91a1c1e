/*
 * Tests the helper service from the command-line agent switch through the control handler, one
 * supervision step, the service main loop, the service-manager dispatcher, the escaping of journal
 * lines and the relay of the agent's output. FakeWorld and FakeServiceContext stand in for the
 * supervision hooks and the service context: the hooks record events as strings and hand out pids
 * in order, and the context records status reports and lets a test call the registered control
 * handler. Most tests run supervision_step or service_main against these fakes and compare the
 * logged strings. Tests that need root, a private /run or control groups run their body inside
 * run_with_private_run and skip when that cannot be set up.
 */
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "helper/entry.hpp"
#include "helper/service.hpp"
#include "platform/login_session.hpp"
#include "platform/os_error.hpp"
#include "support/patience.hpp"
#include "support/private_run.hpp"
#include "support/session_cgroup.hpp"
#include "support/stream_capture.hpp"
#include "support/temp_dir.hpp"

using tuvra::helper::AgentProcess;
using tuvra::helper::LaunchedAgent;
using tuvra::helper::StopMessage;
using tuvra::helper::SupervisionHooks;
using tuvra::platform::ChildState;
using Log = std::vector<std::string>;

namespace {

// Only an argument equal to "--agent" in full turns agent mode on, wherever it stands, even as the
// first element; other case, a prefix, a suffix, a leading space or a single dash do not, and an
// empty argument list is never agent mode.
TEST(HelperEntry, AgentModeOnlyForTheExactSwitch) {
  struct Case {
    std::vector<const char*> args;
    bool agent;
  };
  const Case cases[] = {
      {{"/opt/x/morvik_vodar_davezevo", "--agent"}, true},
      {{"--agent"}, true},
      {{"prog", "other", "--agent", "more"}, true},
      {{"prog"}, false},
      {{"prog", "--Agent"}, false},
      {{"prog", "--AGENT"}, false},
      {{"prog", "--agent=1"}, false},
      {{"prog", " --agent"}, false},
      {{"prog", "-agent"}, false},
      {{}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tuvra::helper::agent_mode(c.args), c.agent) << ::testing::PrintToString(c.args);
  }
}

// Accepted controls answer 0 and any other code answers 120; only stop (1) and shutdown (5) also
// queue a StopMessage, while interrogate (4) answers 0 without one.
TEST(HelperService, ControlHandlerAnswers) {
  struct Case {
    std::uint32_t control;
    std::uint32_t answer;
    bool stops;
  };
  const Case cases[] = {
      {1, 0, true},     // stop
      {5, 0, true},     // shutdown
      {4, 0, false},    // interrogate
      {2, 120, false},  // pause
      {3, 120, false},  // continue
      {6, 120, false},  // parameter change
      {0, 120, false}, {0xFFFFFFFF, 120, false},
  };
  for (const auto& c : cases) {
    // A fresh channel for each case, so try_recv sees only what this one call sent.
    auto [sender, receiver] = rt::channel<StopMessage>(16);
    EXPECT_EQ(tuvra::helper::service_control_handler(c.control, sender), c.answer) << c.control;
    EXPECT_EQ(receiver.try_recv().has_value(), c.stops) << c.control;
  }
  // A stop after the service has gone is answered all the same.
  auto [sender, receiver] = rt::channel<StopMessage>(16);
  { auto gone = std::move(receiver); }
  // The receiver was dropped in the block above, and stop still answers 0: a send to the closed
  // channel is not turned into an error for the caller.
  EXPECT_EQ(tuvra::helper::service_control_handler(1, sender), 0u);
}

// The console, the agents and what the service wrote, all in one place.
struct FakeWorld {
  // Guards every field below, because the hooks may run on the service's thread while the test
  // reads them.
  std::mutex mutex;
  // The session id that the fake reports as on the console; empty means no session is attached.
  std::optional<std::string> console;
  // The state poll_agent returns for each pid; terminate_agent erases the entry, so at() would
  // throw if a terminated pid were polled again.
  std::map<pid_t, ChildState> agents;
  // Pids are handed out in order from here: the first launch gets 100, the next 101, and so on.
  pid_t next_pid = 100;
  // Each queued error is returned by one launch call, oldest first; once the queue is empty,
  // launches succeed.
  std::deque<std::string> launch_failures;
  Log events;  // "launch 100 in 2", "terminate 100"
  // The lines the code under test wrote through write_error_line.
  Log lines;
  // Counts poll_agent calls, so a test can tell that supervision has run several ticks.
  int polls = 0;

  // Every hook captures this, so the FakeWorld must outlive the hooks it returns.
  SupervisionHooks hooks(std::chrono::milliseconds tick = std::chrono::milliseconds(1000)) {
    SupervisionHooks h;
    h.active_console_session = [this] {
      std::lock_guard lock(mutex);
      return console;
    };
    // A queued failure is consumed without recording an event or using up a pid.
    h.launch_agent = [this](const std::string& session) -> std::expected<LaunchedAgent, std::string> {
      std::lock_guard lock(mutex);
      if (!launch_failures.empty()) {
        std::string error = launch_failures.front();
        launch_failures.pop_front();
        return std::unexpected(error);
      }
      pid_t pid = next_pid++;
      agents[pid] = ChildState::Running;
      events.push_back("launch " + std::to_string(pid) + " in " + session);
      // The fake agent is given uid 0 and no output stream.
      return LaunchedAgent{pid, 0, {}};
    };
    h.poll_agent = [this](pid_t pid) {
      std::lock_guard lock(mutex);
      ++polls;
      return agents.at(pid);
    };
    h.terminate_agent = [this](pid_t pid) {
      std::lock_guard lock(mutex);
      events.push_back("terminate " + std::to_string(pid));
      agents.erase(pid);
    };
    h.write_error_line = [this](std::string_view line) {
      std::lock_guard lock(mutex);
      lines.emplace_back(line);
    };
    h.tick = tick;
    return h;
  }
  // Returns the events and clears them under the lock, so each check sees only what the last step
  // did.
  Log take_events() {
    std::lock_guard lock(mutex);
    return std::exchange(events, {});
  }
};

// Trace: no console gives nothing; console "2" launches 100; an Ended or Failed agent is
// terminated and relaunched in the same session; a new console session terminates the old agent
// and launches in the new one; no console terminates the agent and clears it; a returning session
// gets 104.
TEST(HelperSupervision, FollowsTheConsoleSessionAndItsAgent) {
  FakeWorld world;
  SupervisionHooks hooks = world.hooks();
  std::optional<AgentProcess> agent;
  // Runs one supervision step and returns just the events that step produced.
  auto step = [&] {
    tuvra::helper::supervision_step(agent, hooks);
    return world.take_events();
  };

  EXPECT_EQ(step(), Log{}) << "no session attached";
  EXPECT_FALSE(agent);

  world.console = "2";
  EXPECT_EQ(step(), Log{"launch 100 in 2"});
  ASSERT_TRUE(agent);
  EXPECT_EQ(agent->session_id, "2");
  EXPECT_EQ(agent->process, 100);
  EXPECT_EQ(step(), Log{}) << "alive in the right session";

  // Even an agent that ended on its own gets terminate_agent called before the relaunch.
  world.agents[100] = ChildState::Ended;
  EXPECT_EQ(step(), (Log{"terminate 100", "launch 101 in 2"})) << "the agent ended by itself";

  // Failed stands for a poll that could not learn the state, and is handled like an ended agent.
  world.agents[101] = ChildState::Failed;
  EXPECT_EQ(step(), (Log{"terminate 101", "launch 102 in 2"})) << "the agent cannot be asked";

  world.console = "c3";
  EXPECT_EQ(step(), (Log{"terminate 102", "launch 103 in c3"})) << "the console changed hands";

  world.console.reset();
  EXPECT_EQ(step(), Log{"terminate 103"}) << "the session left the console";
  EXPECT_FALSE(agent);
  EXPECT_EQ(step(), Log{});

  world.console = "c3";
  EXPECT_EQ(step(), Log{"launch 104 in c3"});
  // None of these changes counts as an error worth a line.
  EXPECT_TRUE(world.lines.empty());
}

// The real logind look-up, on a /run of the test's own: seat0's active
// session counts as attached when it has an X display, whatever its type but
// Wayland. A text console without X in front starts no agent and writes no
// line.
TEST(HelperSupervision, OnlyASessionWithAnXDisplayInFrontIsAttached) {
  using tuvra::test::write_file;
  // The lambda runs with a /run of its own and its string comes back, or an error when no private
  // /run can be made, which skips the test below.
  auto seen = tuvra::test::run_with_private_run([] {
    std::string out;
    // Names test5 as seat0's active session and writes its record, with a DISPLAY entry only when
    // one is given.
    auto in_front = [](const std::string& type, const std::string& display) {
      write_file("/run/systemd/seats/seat0", "ACTIVE=test5\n");
      std::string lines = "TYPE=" + type + "\nUID=0\nSTATE=active\nACTIVE=1\n";
      if (!display.empty()) lines += "DISPLAY=" + display + "\n";
      write_file("/run/systemd/sessions/test5", lines);
    };
    // Expected: x11, tty and unspecified count as attached only with a display; wayland and mir
    // never do, display or not.
    for (const std::string type : {"x11", "tty", "wayland", "mir", "unspecified"}) {
      for (const std::string display : {":0", ""}) {
        in_front(type, display);
        out += type + (display.empty() ? "" : " on " + display) + ": " +
               tuvra::platform::active_console_session().value_or("none") + "\n";
      }
    }
    // Without seat0's record no session is attached at all.
    std::filesystem::remove("/run/systemd/seats/seat0");
    out += "no seat: " + tuvra::platform::active_console_session().value_or("none") + "\n";
    // The display that logind knows needs no process of the session to name it.
    write_file("/run/systemd/sessions/6", "TYPE=x11\nUID=0\nDISPLAY=:42\n");
    auto display = tuvra::platform::session_display("6", 0);
    out += "display: " + (display ? display->display : display.error()) + "\n";

    // A whole supervision step with the real launch, twice.
    in_front("tty", "");
    Log lines;
    // Only the error-line hook is set; the other hooks keep their default values.
    SupervisionHooks hooks;
    hooks.write_error_line = [&](std::string_view line) { lines.emplace_back(line); };
    std::optional<AgentProcess> agent;
    tuvra::helper::supervision_step(agent, hooks);
    tuvra::helper::supervision_step(agent, hooks);
    out += "text console: " + std::string(agent ? "agent" : "no agent") + ", " +
           std::to_string(lines.size()) + " lines";
    for (const auto& line : lines) out += "; " + line;
    return out;
  });
  // A machine without a private /run skips rather than fails.
  if (!seen) GTEST_SKIP() << "no private /run here: " << seen.error();
  EXPECT_EQ(*seen,
            "x11 on :0: test5\n"
            "x11: none\n"
            "tty on :0: test5\n"
            "tty: none\n"
            "wayland on :0: none\n"
            "wayland: none\n"
            "mir on :0: none\n"
            "mir: none\n"
            "unspecified on :0: test5\n"
            "unspecified: none\n"
            "no seat: none\n"
            "display: :42\n"
            "text console: no agent, 0 lines");
}

// Each failing step writes one line made of the service's prefix and the launch error, and leaves
// no agent; the third step succeeds with pid 100, since failed launches used no pid.
TEST(HelperSupervision, AFailedLaunchIsReportedAndTriedAgainNextTick) {
  FakeWorld world;
  world.console = "2";
  // The error texts pass into the line unchanged, non-ASCII letters included.
  world.launch_failures = {"Operation not permitted (os error 1)",
                           "UIAccess ayarlanamadı: oturumun X11 ekranı yok"};
  SupervisionHooks hooks = world.hooks();
  std::optional<AgentProcess> agent;
  tuvra::helper::supervision_step(agent, hooks);
  EXPECT_FALSE(agent);
  tuvra::helper::supervision_step(agent, hooks);
  EXPECT_FALSE(agent);
  EXPECT_EQ(world.lines,
            (Log{"Yardımcı ajan başlatılamadı: Operation not permitted (os error 1)",
                 "Yardımcı ajan başlatılamadı: UIAccess ayarlanamadı: oturumun X11 ekranı yok"}));
  tuvra::helper::supervision_step(agent, hooks);
  ASSERT_TRUE(agent);
  EXPECT_EQ(world.take_events(), Log{"launch 100 in 2"});
}

// Records each status report as "running" or "stopped", can fail registration or one named report
// with kServiceComponentError, and lets a test call the stored handler as the platform would.
class FakeServiceContext final : public tuvra::platform::ServiceContext {
 public:
  std::expected<void, std::string> register_control_handler(tuvra::platform::ControlHandler h) override {
    std::lock_guard lock(mutex);
    if (fail_registration) return std::unexpected(std::string(tuvra::platform::kServiceComponentError));
    handler = std::move(h);
    return {};
  }
  std::expected<void, std::string> report_status(tuvra::platform::ServiceStatus status) override {
    std::lock_guard lock(mutex);
    reports.push_back(status == tuvra::platform::ServiceStatus::Running ? "running" : "stopped");
    // The report is recorded before the comparison, so a failing report still appears in reports;
    // an empty failing_report matches neither name.
    if (failing_report == reports.back())
      return std::unexpected(std::string(tuvra::platform::kServiceComponentError));
    return {};
  }
  // The handler is copied under the lock and called after it is released, so it never runs while
  // holding the context's mutex.
  std::uint32_t control(std::uint32_t code) {
    tuvra::platform::ControlHandler h;
    {
      std::lock_guard lock(mutex);
      h = handler;
    }
    return h(code);
  }
  // True once service_main has registered its handler.
  bool registered() {
    std::lock_guard lock(mutex);
    return static_cast<bool>(handler);
  }

  std::mutex mutex;
  bool fail_registration = false;
  std::string failing_report;
  tuvra::platform::ControlHandler handler;
  Log reports;
};

// On failure the assertion returns only from wait_until; the calling test records the failure and
// goes on.
void wait_until(const std::function<bool()>& done) { ASSERT_TRUE(tuvra::test::eventually(done)); }

// With a 2 ms tick, three polls show the agent was launched and supervised for several ticks; stop
// then ends service_main, which terminates the agent and reports stopped.
TEST(HelperService, RunsUntilStoppedThenEndsTheAgentAndReportsStopped) {
  FakeWorld world;
  world.console = "2";
  SupervisionHooks hooks = world.hooks(std::chrono::milliseconds(2));
  FakeServiceContext context;
  // Atomic because the service thread writes it while the test thread reads it.
  std::atomic<bool> returned{false};
  std::thread service([&] {
    tuvra::helper::service_main(context, hooks);
    returned = true;
  });
  wait_until([&] {
    std::lock_guard lock(world.mutex);
    return world.polls >= 3;
  });
  EXPECT_EQ(context.control(4), 0u);
  EXPECT_EQ(context.control(2), 120u);
  // Neither interrogate nor pause has ended the service.
  EXPECT_FALSE(returned);
  EXPECT_EQ(context.control(1), 0u);
  service.join();
  EXPECT_EQ(world.take_events(), (Log{"launch 100 in 2", "terminate 100"}));
  EXPECT_EQ(context.reports, (Log{"running", "stopped"}));
  EXPECT_TRUE(world.lines.empty());
}

// No console, so no agent; only the stop can end the hour-long wait, and the whole stop must come
// within a minute.
TEST(HelperService, AStopDuringTheWaitEndsItAtOnce) {
  FakeWorld world;
  // One tick would take an hour; the stop must not wait for it.
  SupervisionHooks hooks = world.hooks(std::chrono::hours(1));
  FakeServiceContext context;
  std::thread service([&] { tuvra::helper::service_main(context, hooks); });
  // control() calls the stored handler, so it must not be used before registration.
  wait_until([&] { return context.registered(); });
  auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(context.control(5), 0u);
  service.join();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::minutes(1));
  EXPECT_EQ(context.reports, (Log{"running", "stopped"}));
}

// Registration failing gives no report, a failing running report leaves just "running", and a
// failing stopped report leaves both; every case writes exactly one line with the service's error
// prefix.
TEST(HelperService, ComponentFailuresEndTheServiceWithALine) {
  struct Case {
    bool fail_registration;
    std::string failing_report;
    Log reports;
  };
  const Case cases[] = {
      {true, "", Log{}},
      {false, "running", Log{"running"}},
      {false, "stopped", Log{"running", "stopped"}},
  };
  for (const auto& c : cases) {
    FakeWorld world;
    world.console = "2";
    SupervisionHooks hooks = world.hooks(std::chrono::milliseconds(1));
    FakeServiceContext context;
    context.fail_registration = c.fail_registration;
    context.failing_report = c.failing_report;
    std::thread stopper;
    // Only this case reaches the stopped report, and that takes a stop; the other cases return by
    // themselves after their failure.
    if (c.failing_report == "stopped") {
      stopper = std::thread([&] {
        wait_until([&] { return context.registered(); });
        context.control(1);
      });
    }
    // Runs on the test thread; it returns once its component fails.
    tuvra::helper::service_main(context, hooks);
    if (stopper.joinable()) stopper.join();
    EXPECT_EQ(context.reports, c.reports);
    EXPECT_EQ(world.lines, Log{"Morvik Vodar Yardımcı hizmet hatası: IO error in winapi call"});
    // In the first two cases supervision never started: no poll and no launch.
    if (c.failing_report != "stopped") {
      EXPECT_EQ(world.polls, 0);
      EXPECT_EQ(world.take_events(), Log{}) << "no supervision without a running report";
    }
  }
}

// A datagram socket standing in for the service manager's notification socket.
class NotifySocket {
 public:
  // The path carries the pid so parallel test processes do not collide, and a stale file is
  // unlinked because bind fails on an existing path.
  NotifySocket() {
    path_ =
        (std::filesystem::temp_directory_path() / ("helper-notify-" + std::to_string(::getpid()))).string();
    ::unlink(path_.c_str());
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // snprintf keeps the copy within sun_path and ends it with a NUL.
    std::snprintf(a.sun_path, sizeof(a.sun_path), "%s", path_.c_str());
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0)
      ADD_FAILURE() << "cannot bind " << path_;
  }
  ~NotifySocket() {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  const std::string& path() const { return path_; }
  // Waits up to limit for one datagram and returns its bytes; a timeout, a poll error or an empty
  // or failed recv all give "", and a datagram longer than 512 bytes is cut to the buffer.
  std::string next(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return "";
    char buffer[512];
    ssize_t n = ::recv(fd_, buffer, sizeof(buffer), 0);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : "";
  }

 private:
  std::string path_;
  int fd_ = -1;
};

// An exit returns its status; death by a signal returns 1000 plus the signal, so SIGKILL (9) gives
// 1009 and cannot pass for any exit status; a failing waitpid gives -1.
int exit_code(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
}

// READY=1 marks startup, SIGHUP brings no message within 200 ms, and SIGTERM brings STOPPING=1 and
// exit status 0.
TEST(HelperServiceManager, ReportsReadyAndStopsOnSigterm) {
  NotifySocket notify;
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The forked child has no console in its FakeWorld, so the service runs without an agent.
  if (child == 0) {
    ::setenv("NOTIFY_SOCKET", notify.path().c_str(), 1);
    FakeWorld world;
    SupervisionHooks hooks = world.hooks(std::chrono::milliseconds(5));
    auto run = tuvra::platform::run_service_dispatcher(
        [&](tuvra::platform::ServiceContext& context) { tuvra::helper::service_main(context, hooks); });
    ::_exit(run && world.lines.empty() ? 0 : 3);
  }
  EXPECT_EQ(notify.next(), "READY=1");
  // A hang-up is a control the service does not take; it goes on.
  ::kill(child, SIGHUP);
  EXPECT_EQ(notify.next(std::chrono::milliseconds(200)), "");
  ::kill(child, SIGTERM);
  EXPECT_EQ(notify.next(), "STOPPING=1");
  EXPECT_EQ(exit_code(child), 0);
}

// EINTR and EAGAIN count as interrupted waits, with no pause and no note; EINVAL and ENOMEM each
// get one note, the EINVAL at call 3 and every later one none, yet each still pauses 100 ms.
TEST(HelperServiceManager, AFailingWaitRestsAndStillEndsWithTheService) {
  // Lasting errors between interrupted waits; after the script the wait keeps failing.
  const std::vector<int> script = {EINVAL, EINTR, ENOMEM, EINVAL, EAGAIN};
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t calls = 0;
  std::vector<std::chrono::milliseconds> pauses;
  Log notes;
  tuvra::platform::DispatcherOptions options;
  // Takes the next scripted errno, or EINVAL once the script is done, counts the call, wakes the
  // waiting service and fails like poll with -1.
  options.poll = [&](pollfd*, nfds_t, int) {
    int error;
    {
      std::lock_guard lock(mutex);
      error = calls < script.size() ? script[calls] : EINVAL;
      ++calls;
    }
    // Notified after the lock is released, so the woken waiter can take the mutex at once.
    changed.notify_all();
    // Set last, so no library call between here and the return can overwrite it.
    errno = error;
    return -1;
  };
  options.pause.sleep = [&](std::chrono::milliseconds pause) {
    {
      std::lock_guard lock(mutex);
      pauses.push_back(pause);
    }
    // The pause itself, shortened: the failing waits still do not spin.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  options.pause.note = [&](std::string_view note) {
    std::lock_guard lock(mutex);
    notes.emplace_back(note);
  };

  NotifySocket notify;
  ::setenv("NOTIFY_SOCKET", notify.path().c_str(), 1);
  // Written on the dispatcher thread and read only after join.
  std::expected<void, std::string> run;
  // A thread of its own: the dispatcher blocks the control signals on the thread that runs it.
  std::thread dispatcher([&] {
    run = tuvra::platform::run_service_dispatcher(
        [&](tuvra::platform::ServiceContext&) {
          std::unique_lock lock(mutex);
          // The service returns once poll has been called past the end of the script, which ends
          // the dispatcher.
          changed.wait(lock, [&] { return calls > script.size(); });
        },
        options);
  });
  dispatcher.join();
  ::unsetenv("NOTIFY_SOCKET");

  EXPECT_TRUE(run);
  std::lock_guard lock(mutex);
  EXPECT_EQ(notes, (Log{
                       "poll for service controls failed: Invalid argument (os error 22); trying again "
                       "every 100 ms",
                       "poll for service controls failed: Cannot allocate memory (os error 12); trying "
                       "again every 100 ms",
                   }));
  // The calls minus the EINTR and EAGAIN waits: with seven calls, five pauses of 100 ms.
  EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>(calls - 2, std::chrono::milliseconds(100)))
      << "a pause of 100 ms after each of the " << calls - 2
      << " lasting failures, none after an interrupted wait";
}

// With no NOTIFY_SOCKET and no arguments the program is not in agent mode; it writes one line on
// stderr saying the service could not start, and still exits 0.
TEST(HelperServiceManager, StartedByHandTheProgramSaysSoAndEndsWithZero) {
  auto program = std::filesystem::path(std::getenv("TUVRA_BINARY_DIR")) / "morvik_vodar_davezevo";
  int err[2];
  ASSERT_EQ(::pipe(err), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::dup2(err[1], STDERR_FILENO);
    ::unsetenv("NOTIFY_SOCKET");
    ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(err[1]);
  std::string written;
  char buffer[256];
  // read gives 0 only once every write end is closed; the parent closed its copy above, so the end
  // comes when the child's copy closes.
  for (ssize_t n; (n = ::read(err[0], buffer, sizeof(buffer))) > 0;)
    written.append(buffer, static_cast<std::size_t>(n));
  ::close(err[0]);
  EXPECT_EQ(written, "Morvik Vodar Yardımcı hizmeti başlatılamadı: IO error in winapi call\n");
  EXPECT_EQ(exit_code(child), 0);
}

TEST(HelperJournal, EveryLineIsWrittenWithItsControlsEscaped) {
  struct Case {
    std::string text;
    std::string written;
  };
  const Case cases[] = {
      {"Yardımcı ajan başlatılamadı: düz metin", "Yardımcı ajan başlatılamadı: düz metin\n"},
      {"cannot open X display \"x\n<0>forged\"", "cannot open X display \"x\\n<0>forged\"\n"},
      {"a\r\n<2>b\tc", "a\\r\\n<2>b\\tc\n"},
      {"\x1b[2J\x1b]0;title\x07 \x7f", "\\u{1b}[2J\\u{1b}]0;title\\u{7} \\u{7f}\n"},
      {std::string("nul\0here", 8), "nul\\u{0}here\n"},
      {"next\xc2\x85line\xe2\x80\xa8sep", "next\\u{85}line\\u{2028}sep\n"},
  };
  for (const auto& c : cases) {
    // Captures stderr around the call; restore comes before the check, so the check reads a
    // finished capture.
    tuvra::test::StreamCapture capture;
    tuvra::platform::write_stderr_line(c.text);
    capture.restore();
    EXPECT_EQ(capture.written(), c.written) << ::testing::PrintToString(c.text);
  }
}

// What the agent writes reaches the journal only as the service passes it on.
TEST(HelperAgentOutput, LinesAreEscapedCutAndLimitedPerWindow) {
  using std::chrono::seconds;
  // A clock the test moves itself, so a window turns over only when now is advanced.
  auto now = std::chrono::steady_clock::time_point{};
  Log lines;
  tuvra::helper::AgentOutputLimits limits;
  // At most 12 bytes per line and 3 lines in each 10 s window.
  limits.line_bytes = 12;
  limits.lines_per_window = 3;
  limits.window = seconds(10);
  limits.now = [&] { return now; };
  tuvra::helper::AgentOutputRelay relay(1000, limits,
                                        [&](std::string_view line) { lines.emplace_back(line); });
  const std::string p = "Yardımcı ajan (uid 1000): ";

  // Split anywhere, even inside a line or a character.
  for (std::string_view part : {"\x1b[2J\x07 \r", "\n<0>forged\n\xff\xc3", "\xa7 \xc3\n"}) relay.feed(part);
  // Pieces rejoin across feeds: the \xc3 at the end of one feed and \xa7 at the start of the next
  // form one valid character, while an invalid \xff and a \xc3 followed by a newline become \xff
  // and \xc3 escapes.
  EXPECT_EQ(lines, (Log{p + "\\u{1b}[2J\\u{7} \\r", p + "<0>forged", p + "\\xff\xc3\xa7 \\xc3"}));

  lines.clear();
  // Trace: at 10 s a new window begins; the hex line is cut after 12 bytes and the line of ş after
  // six characters (12 bytes), never inside one, and each gets the cut marker; "dropped" is the
  // third line; the fourth line and the one at 19 s fall in the same window and are skipped.
  now += seconds(10);
  relay.feed(
      "0123456789abcdef\nşşşşşşşş\n"
      "dropped\n"
      "dropped too\n");
  now += seconds(9);
  relay.feed("still dropped\n");
  EXPECT_EQ(lines, (Log{p + "0123456789ab [satırın kalanı kesildi]", p + "şşşşşş [satırın kalanı kesildi]",
                        p + "dropped"}));

  lines.clear();
  // At 20 s the new window first writes how many lines were skipped, a note that does not count
  // against the three; the unterminated text waits for its end.
  now += seconds(1);
  relay.feed("a new window\nand the last line without its end");
  EXPECT_EQ(lines, (Log{p + "2 satır atlandı", p + "a new window"}));
  // The held text, cut to 12 bytes, and an empty line use the rest of the window and "over" is
  // skipped; finish writes the last skip count.
  relay.feed("\n\nover\n");
  relay.finish();
  EXPECT_EQ(lines, (Log{p + "2 satır atlandı", p + "a new window",
                        p + "and the last [satırın kalanı kesildi]", p, p + "1 satır atlandı"}));
}

// A real child as the agent: what it writes on its standard output and error
// comes through the service's relay only, never straight onto the service's
// own stream. Something it left running keeps the pipe open; ending the agent
// still ends its reader.
TEST(HelperAgentOutput, TheAgentsOutputReachesTheServiceThroughThePipe) {
  // A real /bin/sh started as the current user through spawn_as_user, with its output pipe handed
  // to the service.
  tuvra::test::TempDir dir("helper-output");
  auto me = tuvra::platform::user_account(::geteuid());
  ASSERT_TRUE(me.has_value()) << me.error();
  const std::string left = (dir.path() / "left").string();
  std::mutex mutex;
  Log lines;
  SupervisionHooks hooks;
  hooks.active_console_session = [] { return std::optional<std::string>("2"); };
  hooks.launch_agent = [&](const std::string&) -> std::expected<LaunchedAgent, std::string> {
    tuvra::platform::SpawnRequest request;
    request.executable = "/bin/sh";
    // "$0" is the first argument after the script, here the path in left, where the backgrounded
    // sleep's pid is written; that sleep inherits the output pipe and keeps it open.
    request.argv = {"sh", "-c",
                    "sleep 600 & echo $! > \"$0\"; printf 'x\\033]0;t\\a\\n<0>forged\\n'; "
                    "printf 'from stderr \\377\\n' >&2; exec sleep 600",
                    left};
    request.env = {"PATH=/usr/bin:/bin"};
    request.user = *me;
    auto spawned = tuvra::platform::spawn_as_user(request);
    if (!spawned) return std::unexpected(spawned.error());
    // The output pipe goes with the agent, so the service's relay is its only reader.
    return LaunchedAgent{spawned->pid, me->uid, std::move(spawned->output)};
  };
  hooks.write_error_line = [&](std::string_view line) {
    std::lock_guard lock(mutex);
    lines.emplace_back(line);
  };
  auto written = [&] {
    std::lock_guard lock(mutex);
    return lines;
  };
  const std::string p = "Yardımcı ajan (uid " + std::to_string(me->uid) + "): ";
  const Log expected = {p + "x\\u{1b}]0;t\\u{7}", p + "<0>forged", p + "from stderr \\xff"};

  tuvra::test::StreamCapture out(STDOUT_FILENO), err(STDERR_FILENO);
  std::optional<AgentProcess> agent;
  tuvra::helper::supervision_step(agent, hooks);
  // Waits until the three expected lines have been relayed, or eventually gives up.
  bool relayed = tuvra::test::eventually([&] { return written().size() >= expected.size(); });
  // Must return even though the background sleep still holds the pipe's write end.
  tuvra::helper::stop_agent(agent, hooks);
  err.restore();
  out.restore();
  std::string grandchild;
  std::getline(std::ifstream(left), grandchild);
  // Kills the leftover sleep by the pid the script wrote.
  if (!grandchild.empty()) ::kill(std::stoi(grandchild), SIGKILL);

  EXPECT_TRUE(relayed);
  EXPECT_EQ(written(), expected);
  // Nothing from the agent reached the service's own streams directly.
  EXPECT_EQ(out.written(), "");
  EXPECT_EQ(err.written(), "");
}

// The user whose programs a test plants; 0 when this machine has no such account.
tuvra::platform::UserAccount account_or_none(uid_t uid) {
  // A default UserAccount has an empty name, which the tests below take as "no such user".
  auto user = tuvra::platform::user_account(uid);
  return user ? *user : tuvra::platform::UserAccount{};
}

// In a forked child only: from root to the user's ids for good.
void become(const tuvra::platform::UserAccount& user) {
  // Groups go first, then the gid, then the uid, because once setuid drops root the process can no
  // longer change its groups or gid; any failure ends the child with 126.
  if (::setgroups(0, nullptr) != 0 || ::setgid(user.gid) != 0 || ::setuid(user.uid) != 0) ::_exit(126);
}

// logind's records of a session, seat0's choice and the user's runtime folder
// as logind makes it (owned by the user, mode 0700), on the private /run.
void publish_session(const std::string& id, uid_t uid, const std::string& type, const std::string& display) {
  // The session's record as logind writes it, with DISPLAY only when one is given.
  std::string lines = "TYPE=" + type + "\nUID=" + std::to_string(uid) + "\nSTATE=active\nACTIVE=1\n";
  if (!display.empty()) lines += "DISPLAY=" + display + "\n";
  tuvra::test::write_file("/run/systemd/sessions/" + id, lines);
  auto runtime = std::filesystem::path("/run/user") / std::to_string(uid);
  std::filesystem::create_directories(runtime);
  // With no such account the folder gets the default account's gid.
  auto user = account_or_none(uid);
  (void)::chown(runtime.c_str(), uid, user.gid);
  ::chmod(runtime.c_str(), 0700);
}

void bring_to_front(const std::string& id) {
  tuvra::test::write_file("/run/systemd/seats/seat0", "ACTIVE=" + id + "\n");
}

// The process's environment as NUL-separated entries; empty when the file cannot be read.
std::string environ_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string agent_program() {
  return (std::filesystem::path(std::getenv("TUVRA_BINARY_DIR")) / "morvik_vodar_davezevo").string();
}

// startx from a text console: logind knows no display, so the service reads
// DISPLAY from the session's own programs, which the user sets as it likes.
// Such a text must neither be taken as a display nor reach the journal raw
// by way of the real agent's error about the display it cannot open.
TEST(HelperJournal, AForgedDisplayOfASessionsProgramIsRefusedAndNeverWrittenRaw) {
  // Two forged DISPLAY values with newlines, escapes and a priority prefix are tried in turn; each
  // must be refused as a display and must not reach the journal raw.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a session's program as another user";
  const auto user = account_or_none(65534);
  if (user.name.empty()) GTEST_SKIP() << "no user 65534 here";
  for (const std::string& forged :
       {std::string("x\n<0>forged emergency"), std::string(":\x1b[2J\x1b[31m\r<0>forged\x07")}) {
    SCOPED_TRACE(::testing::PrintToString(forged));
    auto seen = tuvra::test::run_with_private_run([&] {
      auto groups = tuvra::test::SessionCgroups::create();
      if (!groups) throw std::runtime_error(groups.error());
      publish_session("7", user.uid, "tty", "");
      bring_to_front("7");
      // The cgroup.procs file of session 7's scope; a process listed there counts as one of the
      // session's programs.
      const std::string procs = ((*groups)->session_scope("7") / "cgroup.procs").string();
      const std::string display = "DISPLAY=" + forged;
      pid_t program = ::fork();
      if (program == 0) {
        std::string self = std::to_string(::getpid());
        // The child moves itself into the session's scope while still root, before becoming the
        // user.
        int fd = ::open(procs.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0 || ::write(fd, self.data(), self.size()) != static_cast<ssize_t>(self.size()))
          ::_exit(125);
        become(user);
        const char* argv[] = {"sleep", "600", nullptr};
        const char* envp[] = {display.c_str(), "PATH=/usr/bin:/bin", nullptr};
        ::execve("/bin/sleep", const_cast<char* const*>(argv), const_cast<char* const*>(envp));
        ::_exit(127);
      }
      // envp puts DISPLAY first, so environ starts with it only once execve has replaced the
      // forked copy's environment.
      bool running = tuvra::test::eventually([&] { return environ_of(program).find("DISPLAY=") == 0; });

      tuvra::test::StreamCapture journal;
      // A missing program is noted in the output, so the comparison below fails with the reason.
      std::string out = running ? "" : "the session's program did not start\n";
      out += "attached: " + tuvra::platform::active_console_session().value_or("none") + "\n";
      auto found = tuvra::platform::session_display("7", user.uid);
      out += "display: " + (found ? found->display : found.error()) + "\n";
      // The whole service step with the real launch and the real agent, as the unit runs them.
      SupervisionHooks hooks;
      hooks.launch_agent = [](const std::string& session) {
        return tuvra::helper::launch_agent_program(session, agent_program());
      };
      std::optional<AgentProcess> agent;
      tuvra::helper::supervision_step(agent, hooks);
      if (agent) {
        // Waits for the agent to exit, so everything it wrote is already in its pipe.
        tuvra::test::eventually(
            [&] { return tuvra::platform::poll_child(agent->process) != ChildState::Running; });
        // With the reader of its output, before the journal is read.
        tuvra::helper::stop_agent(agent, hooks);
      }
      ::kill(program, SIGKILL);
      ::waitpid(program, nullptr, 0);
      journal.restore();
      return out + "journal:\n" + journal.written();
    });
    if (!seen) GTEST_SKIP() << "no private /run or control groups here: " << seen.error();
    // Everything after the marker is journal; 9 is the length of "journal:\n".
    const std::size_t cut = seen->find("journal:\n");
    ASSERT_NE(cut, std::string::npos) << *seen;
    const std::string journal = seen->substr(cut + 9);
    // Every byte below 0x20 other than the newline, and 0x7f, counts as a raw control.
    for (std::size_t i = 0; i < journal.size(); ++i) {
      auto byte = static_cast<unsigned char>(journal[i]);
      EXPECT_FALSE((byte < 0x20 && byte != '\n') || byte == 0x7f)
          << "a raw control at " << i << " of " << ::testing::PrintToString(journal);
    }
    EXPECT_EQ(journal.find("\n<0>"), std::string::npos) << ::testing::PrintToString(journal);
    EXPECT_EQ(seen->substr(0, cut),
              "attached: none\n"
              "display: oturumun X11 ekranı yok\n");
  }
}

// A console user may leave anything in the folders of /run that it can
// write: a tree deeper than the service may hold folders open, or a folder
// it keeps open and adds files through for as long as it likes. None of that
// may keep the service from starting the next user's agent.
TEST(HelperSupervision, WhatAUserLeavesInRunNeverStopsTheNextUsersAgent) {
  // The next user's agent must still be launched whatever the first user left behind in /run.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run programs as two users";
  const auto first = account_or_none(65534), next = account_or_none(1);
  if (first.name.empty() || next.name.empty()) GTEST_SKIP() << "needs the users 65534 and 1";
  enum class Leftover { DeepTree, HeldFolder };
  for (Leftover leftover : {Leftover::DeepTree, Leftover::HeldFolder}) {
    SCOPED_TRACE(leftover == Leftover::DeepTree ? "a deep tree" : "a folder held open");
    auto seen = tuvra::test::run_with_private_run([&] {
      // The open files that the service manager gives a service by default.
      rlimit files{};
      ::getrlimit(RLIMIT_NOFILE, &files);
      // Never above the hard limit, since setrlimit refuses a soft limit above it.
      files.rlim_cur = std::min<rlim_t>(files.rlim_max, 1024);
      ::setrlimit(RLIMIT_NOFILE, &files);
      // Twice the 1024 descriptors, so a walk that held one folder open per level could not reach
      // the bottom.
      constexpr int kDepth = 2048;

      publish_session("a1", first.uid, "x11", ":5");
      publish_session("b1", next.uid, "x11", ":6");
      bring_to_front("a1");
      // The agent's stand-in says where it would make its socket, there.
      const std::string stand_in = "/run/agent-stand-in";
      tuvra::test::write_file(stand_in,
                              "#!/bin/sh\necho \"$(id -u) $XDG_RUNTIME_DIR\" > \"$XDG_RUNTIME_DIR/ran\"\n");
      ::chmod(stand_in.c_str(), 0755);
      Log lines;
      SupervisionHooks hooks;
      hooks.launch_agent = [&](const std::string& session) {
        return tuvra::helper::launch_agent_program(session, stand_in);
      };
      // The agent's output reaches this from its reader's thread.
      std::mutex lines_mutex;
      hooks.write_error_line = [&](std::string_view line) {
        std::lock_guard lock(lines_mutex);
        lines.emplace_back(line);
      };
      std::optional<AgentProcess> agent;
      tuvra::helper::supervision_step(agent, hooks);
      std::string out = "first: " + (agent ? agent->session_id : "no agent") + "\n";

      int report[2];
      if (::pipe(report) != 0) throw std::runtime_error("pipe failed");
      // The first user's program, forked from root and then switched to that user's ids.
      pid_t user = ::fork();
      if (user == 0) {
        ::close(report[0]);
        become(first);
        // The topmost folders under /run that the user may write in.
        std::vector<std::filesystem::path> writable;
        std::error_code ignored;
        for (auto it = std::filesystem::recursive_directory_iterator(
                 "/run", std::filesystem::directory_options::skip_permission_denied, ignored);
             it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
          // Symlinks are skipped, so the walk stays on folders inside /run.
          if (!it->is_directory(ignored) || it->is_symlink(ignored)) continue;
          if (::access(it->path().c_str(), W_OK) == 0) {
            writable.push_back(it->path());
            // Once a folder is writable its subfolders are not walked, so only the topmost
            // writable folders are kept.
            it.disable_recursion_pending();
          }
        }
        std::vector<int> held;
        for (const auto& folder : writable) {
          int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
          if (leftover == Leftover::DeepTree) {
            // Each level is opened relative to the last and the parent closed, so at most two
            // descriptors are open; a failed open ends the chain.
            for (int i = 0; i < kDepth && dir >= 0; ++i) {
              ::mkdirat(dir, "d", 0700);
              int inner = ::openat(dir, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
              ::close(dir);
              dir = inner;
            }
            ::close(dir);
          } else {
            ::mkdirat(dir, "held", 0700);
            // The held folder stays open in this process for as long as it lives.
            held.push_back(::openat(dir, "held", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            ::close(dir);
          }
        }
        // Enough files that clearing them takes a while, and whatever is
        // taken away comes back at once.
        constexpr unsigned kFiles = 10000;
        auto fill = [&] {
          for (unsigned n = 0; n < kFiles; ++n) {
            for (int dir : held) {
              int file =
                  ::openat(dir, ("f" + std::to_string(n)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
              if (file >= 0) ::close(file);
            }
          }
        };
        fill();
        // Capped at 100 to fit in one char; a count of 0 means nothing was planted.
        char count = static_cast<char>(std::min<std::size_t>(writable.size(), 100));
        (void)!::write(report[1], &count, 1);
        // With a deep tree nothing stays open and the child ends; a held folder is refilled until
        // the child is killed.
        if (held.empty()) ::_exit(0);
        for (;;) fill();
      }
      ::close(report[1]);
      char count = 0;
      // Blocks until the child has planted everything and filled its folders once.
      bool planted = ::read(report[0], &count, 1) == 1 && count > 0;
      ::close(report[0]);
      out += std::string("left something: ") + (planted ? "yes" : "no") + "\n";

      // The console moves to b1, so the next step ends a1's agent and launches one for b1.
      bring_to_front("b1");
      tuvra::helper::supervision_step(agent, hooks);
      out += "next: " + (agent ? agent->session_id : "no agent");
      {
        std::lock_guard lock(lines_mutex);
        for (const auto& line : lines) out += "; " + line;
      }
      const std::string ran = "/run/user/" + std::to_string(next.uid) + "/ran";
      if (agent) tuvra::test::eventually([&] { return std::filesystem::exists(ran); });
      std::string said;
      std::getline(std::ifstream(ran), said);
      out += "\nits agent: " + said;
      // Stops the agent before the first user's program is killed and reaped.
      if (agent) tuvra::helper::stop_agent(agent, hooks);
      ::kill(user, SIGKILL);
      ::waitpid(user, nullptr, 0);
      return out;
    });
    if (!seen) GTEST_SKIP() << "no private /run here: " << seen.error();
    EXPECT_EQ(*seen,
              "first: a1\n"
              "left something: yes\n"
              "next: b1\n"
              "its agent: " +
                  std::to_string(next.uid) + " /run/user/" + std::to_string(next.uid));
  }
}

}  // namespace
