// ctest-timeout: 300
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "helper/agent.hpp"
#include "input/controller.hpp"
#include "platform/login_session.hpp"
#include "support/helper_client.hpp"
#include "support/patience.hpp"
#include "support/recording_engine.hpp"
#include "support/scoped_env.hpp"
#include "support/session_cgroup.hpp"
#include "support/temp_dir.hpp"

using tuvra::InputCommand;
using tuvra::InputEvent;
using tuvra::PipeMessage;
using tuvra::helper::AgentConfig;
using tuvra::helper::ClientCheck;
using Trace = std::vector<std::string>;
namespace fs = std::filesystem;

namespace {

using Env = std::map<std::string, std::string>;

tuvra::helper::Getenv getenv_of(Env env) {
  auto shared = std::make_shared<Env>(std::move(env));
  return [shared](const char* name) -> const char* {
    auto it = shared->find(name);
    return it == shared->end() ? nullptr : it->second.c_str();
  };
}

TEST(HelperClientPath, OnlyTheInstalledProgramMatches) {
  struct Case {
    const char* image;
    const char* program_files;
    bool served;
  };
  const Case cases[] = {
      {"/opt/Morvik Vodar/tuvra_sharer", "/opt", true},
      {"/opt/Morvik Vodar/tuvra_sharer", "/opt/", true},
      {"/opt/Morvik Vodar/tuvra_sharer", "/opt//", true},
      {"/opt//Morvik Vodar/tuvra_sharer/", "/opt", true},
      {"/usr/local/Morvik Vodar/tuvra_sharer", "/usr/local", true},
      {"/opt/morvik vodar/tuvra_sharer", "/opt", false},
      {"/opt/Morvik Vodar/TUVRA_SHARER", "/opt", false},
      {"/opt/Morvik Vodar/tuvra-sharer.exe", "/opt", false},
      {"/opt/Morvik Vodar/tuvra_sharer (deleted)", "/opt", false},
      {"/opt/Morvik Vodar/tuvra_sharer2", "/opt", false},
      {"/home/u/Morvik Vodar/tuvra_sharer", "/opt", false},
      {"/opt/Morvik Vodar\\tuvra_sharer", "/opt", false},
      {"/Morvik Vodar/tuvra_sharer", "", false},
      {"Morvik Vodar/tuvra_sharer", "", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tuvra::helper::expected_client_path(c.image, c.program_files), c.served)
        << c.image << " under " << c.program_files;
  }
}

TEST(HelperClientPath, ProgramFilesFolderComesFromTheEnvironmentFirst) {
  using tuvra::helper::program_files_folder;
  EXPECT_EQ(program_files_folder(getenv_of({{"ProgramW6432", "/a"}, {"ProgramFiles", "/b"}})), "/a");
  EXPECT_EQ(program_files_folder(getenv_of({{"ProgramFiles", "/b"}})), "/b");
  EXPECT_EQ(program_files_folder(getenv_of({})), "/opt");
}

std::expected<std::optional<std::string>, std::string> outside_sessions(pid_t) { return std::nullopt; }

TEST(HelperClientCheck, EveryCheckMustPass) {
  struct Case {
    const char* what;
    std::function<void(ClientCheck&)> change;
    bool served;
  };
  auto base = [] {
    ClientCheck check;
    check.inspector.credentials = [](int) -> std::expected<tuvra::platform::PeerCredentials, std::string> {
      return tuvra::platform::PeerCredentials{4242, 1000, 1000};
    };
    check.inspector.executable = [](pid_t pid) -> std::expected<std::string, std::string> {
      if (pid != 4242) return std::unexpected(std::string("wrong pid"));
      return std::string("/srv/apps/Morvik Vodar/tuvra_sharer");
    };
    check.inspector.session = [](pid_t pid) -> std::expected<std::optional<std::string>, std::string> {
      if (pid != 4242) return std::unexpected(std::string("wrong pid"));
      return std::string("7");
    };
    check.inspector.active_session = [] { return std::optional<std::string>("7"); };
    check.agent_session = "7";
    check.agent_uid = 1000;
    check.getenv = getenv_of({{"ProgramFiles", "/srv/apps"}});
    return check;
  };
  auto fail = [](const char* text) { return std::unexpected(std::string(text)); };
  const Case cases[] = {
      {"everything right", [](ClientCheck&) {}, true},
      {"no peer credentials",
       [&](ClientCheck& c) {
         c.inspector.credentials = [&](int) -> std::expected<tuvra::platform::PeerCredentials, std::string> {
           return fail("gone");
         };
       },
       false},
      {"no executable",
       [&](ClientCheck& c) {
         c.inspector.executable = [&](pid_t) -> std::expected<std::string, std::string> {
           return fail("gone");
         };
       },
       false},
      {"session unknown",
       [&](ClientCheck& c) {
         c.inspector.session = [&](pid_t) -> std::expected<std::optional<std::string>, std::string> {
           return fail("gone");
         };
       },
       false},
      {"another session", [](ClientCheck& c) { c.agent_session = "8"; }, false},
      {"another session, even while active",
       [](ClientCheck& c) {
         c.agent_session = "8";
         c.inspector.active_session = [] { return std::optional<std::string>("8"); };
       },
       false},
      {"outside every session while the agent's session is active",
       [](ClientCheck& c) { c.inspector.session = outside_sessions; }, true},
      {"outside every session while another session is active",
       [](ClientCheck& c) {
         c.inspector.session = outside_sessions;
         c.inspector.active_session = [] { return std::optional<std::string>("8"); };
       },
       false},
      {"outside every session while no session is active",
       [](ClientCheck& c) {
         c.inspector.session = outside_sessions;
         c.inspector.active_session = [] { return std::optional<std::string>(); };
       },
       false},
      {"another user", [](ClientCheck& c) { c.agent_uid = 1001; }, false},
      {"another user outside every session",
       [](ClientCheck& c) {
         c.agent_uid = 1001;
         c.inspector.session = outside_sessions;
       },
       false},
      {"another folder",
       [](ClientCheck& c) {
         c.getenv = getenv_of({{"ProgramFiles", "/opt"}});
       },
       false},
      {"ProgramW6432 first",
       [](ClientCheck& c) {
         c.getenv = getenv_of({{"ProgramW6432", "/opt"}, {"ProgramFiles", "/srv/apps"}});
       },
       false},
  };
  for (const auto& c : cases) {
    ClientCheck check = base();
    c.change(check);
    EXPECT_EQ(tuvra::helper::verify_client(-1, check), c.served) << c.what;
  }
}

// The agent (with the environment the service gives it) and the desktop
// program (with its session's) must look for the socket in the same place:
// the user's runtime folder, whether or not XDG_RUNTIME_DIR names it.
TEST(HelperSocketPlace, TheAgentAndTheDesktopProgramAgree) {
  tuvra::test::ScopedEnv runtime_dir("XDG_RUNTIME_DIR", std::nullopt);
  const std::string own = "/run/user/" + std::to_string(::geteuid()) + "/MorvikVodarGirdi";
  struct Case {
    std::optional<std::string> runtime_dir;
    std::string socket;
  };
  const Case cases[] = {
      {tuvra::platform::user_runtime_dir(::geteuid()), own},  // as the service starts the agent
      {std::nullopt, own},
      {"", own},
      {"relative/run", own},
      {"/tmp/elsewhere", "/tmp/elsewhere/MorvikVodarGirdi"},
  };
  for (const auto& c : cases) {
    runtime_dir.set(c.runtime_dir);
    SCOPED_TRACE(c.runtime_dir.value_or("(unset)"));
    EXPECT_EQ(AgentConfig{}.socket_path, c.socket);
    EXPECT_EQ(tuvra::HelperLinkConfig{}.socket_path, c.socket);
  }
}

// What the agent's refusal looks like to the client: the connection closed without the admission byte.
constexpr const char* kRefused = "refused: yardımcı bağlantıyı kabul etmedi";

class AcceptingDesktop final : public tuvra::platform::InputDesktop {
 public:
  std::expected<void, std::string> attach() override { return {}; }
  void close() override {}
};

class FakeHold final : public tuvra::platform::DisplayHold {};

std::string init_line(std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h) {
  return tuvra::to_json(PipeMessage{PipeMessage::Init{x, y, w, h}}).dump() + "\n";
}
std::string move_line(double x, double y) {
  return tuvra::to_json(PipeMessage{PipeMessage::Command{InputCommand::apply(InputEvent::MouseMove{x, y})}})
             .dump() +
         "\n";
}

bool can_connect(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof(a.sun_path), "%s", path.c_str());
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  ::close(fd);
  return ok;
}

class HelperAgent : public ::testing::Test {
 protected:
  void SetUp() override {
    // The program files live beside the client program, so it can be hard-linked there.
    program_files_ = tuvra::test::helper_test_client_program().parent_path() /
                     ("helper-agent-" + std::to_string(::getpid())) / "Program Files";
    fs::create_directories(program_files_);
    installed_ = program_files_ / "Morvik Vodar" / "tuvra_sharer";
    tuvra::test::install_helper_test_client(installed_);

    shared_ = std::make_shared<tuvra::test::RecordingEngine::Shared>();
    auto shared = shared_;
    tuvra::set_input_controller_defaults(
        {[shared]() -> std::expected<std::unique_ptr<tuvra::InputEngine>, std::string> {
           return std::make_unique<tuvra::test::RecordingEngine>(shared);
         },
         {}});

    config_.socket_path = (runtime_ / "MorvikVodarGirdi").string();
    config_.lock_dir = runtime_;
    config_.own_session = [] { return std::optional<std::string>("s1"); };
    config_.inspector.session = [](pid_t) -> std::expected<std::optional<std::string>, std::string> {
      return std::string("s1");
    };
    config_.inspector.active_session = [] { return std::optional<std::string>(); };
    config_.getenv = getenv_of({{"ProgramFiles", program_files_.string()}});
    config_.hold_input_display = []()
        -> std::expected<std::unique_ptr<tuvra::platform::DisplayHold>, tuvra::platform::DisplayHoldError> {
      return std::make_unique<FakeHold>();
    };
    config_.input_desktop = [] { return std::make_unique<AcceptingDesktop>(); };
    config_.socket_pause.pause = std::chrono::milliseconds(20);
    config_.write_error_line = [this](std::string_view line) {
      std::lock_guard lock(lines_mutex_);
      lines_.emplace_back(line);
    };
    config_.keep_serving = [this] { return serving_.load(); };
  }

  void TearDown() override {
    stop_agent();
    tuvra::set_input_controller_defaults({});
    fs::remove_all(program_files_.parent_path());
  }

  void start_agent() {
    agent_ = std::thread([this] {
      tuvra::helper::run_agent(config_);
      agent_done_ = true;
    });
  }
  // Ends the loop: the agent asks keep_serving before each pass, so it is
  // woken with connections until it has seen the answer.
  void stop_agent() {
    if (!agent_.joinable()) return;
    serving_ = false;
    EXPECT_TRUE(tuvra::test::eventually(
        [&] {
          if (agent_done_) return true;
          can_connect(config_.socket_path);
          return false;
        },
        tuvra::test::kPatience, std::chrono::milliseconds(5)))
        << "the agent did not end";
    agent_.join();
  }
  // Until the agent listens (the socket file alone may still be on its way there).
  void wait_for_socket() {
    ASSERT_TRUE(tuvra::test::eventually([&] {
      return tuvra::test::unix_socket_listening(config_.socket_path);
    })) << "the agent does not listen at "
        << config_.socket_path;
  }
  std::unique_ptr<tuvra::test::HelperClientProcess> client(const fs::path& program,
                                                           std::optional<uid_t> uid = std::nullopt,
                                                           std::optional<fs::path> cgroup = std::nullopt) {
    return std::make_unique<tuvra::test::HelperClientProcess>(
        tuvra::test::HelperClientProcess::Options{program, {"raw", config_.socket_path}, uid, cgroup});
  }
  // The installed program connects and sends `bytes`; they take effect up to `last`.
  std::unique_ptr<tuvra::test::HelperClientProcess> served(const std::string& bytes,
                                                           const std::string& last) {
    auto c = client(installed_);
    EXPECT_EQ(c->read_line(), "connected");
    c->send(bytes);
    until(last);
    return c;
  }
  Trace until(const std::string& last) {
    return until_trace([&](const Trace& t) { return !t.empty() && t.back() == last; },
                       "to end with \"" + last + "\"");
  }
  // For a trace whose entries come again: waiting for its last one could
  // stop at an earlier round.
  Trace until_length(std::size_t length) {
    return until_trace([&](const Trace& t) { return t.size() >= length; },
                       "to hold " + std::to_string(length) + " entries");
  }
  Trace until_trace(const std::function<bool(const Trace&)>& done, const std::string& what) {
    if (auto seen = shared_->trace_when(done)) return *seen;
    ADD_FAILURE() << "expected the trace " << what << ", saw: " << ::testing::PrintToString(trace());
    return {};
  }
  Trace trace() {
    std::lock_guard lock(shared_->mutex);
    return shared_->trace;
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(lines_mutex_);
    return lines_;
  }

  tuvra::test::TempDir runtime_dir_{"helper-agent"};
  const fs::path& runtime_ = runtime_dir_.path();
  fs::path program_files_;
  fs::path installed_;
  std::shared_ptr<tuvra::test::RecordingEngine::Shared> shared_;
  AgentConfig config_;
  std::atomic<bool> serving_{true};
  std::atomic<bool> agent_done_{false};
  std::thread agent_;
  std::mutex lines_mutex_;
  std::vector<std::string> lines_;
};

TEST_F(HelperAgent, ServesTheInstalledProgramOneSessionAfterAnother) {
  start_agent();
  wait_for_socket();
  auto first = served(init_line(0, 0, 100, 100) + move_line(0.5, 0.5), "move 50,50");
  first->close_input();
  EXPECT_EQ(first->wait(), 0);

  // A new session starts without a controller: its command before init is dropped.
  wait_for_socket();
  served(move_line(0, 0) + init_line(10, 10, 100, 100) + move_line(0, 0), "move 10,10");
  EXPECT_EQ(trace(), (Trace{"move 50,50", "move 10,10"}));
  EXPECT_TRUE(lines().empty()) << ::testing::PrintToString(lines());
}

TEST_F(HelperAgent, OtherProgramsAreNeverRead) {
  start_agent();
  const fs::path elsewhere[] = {
      program_files_ / "Morvik Vodar" / "tuvra_sharer.bin",
      program_files_ / "Morvik Vodar" / "tuvra-sharer",
      program_files_ / "morvik vodar" / "tuvra_sharer",
      program_files_ / "Other" / "tuvra_sharer",
      tuvra::test::helper_test_client_program(),
  };
  for (const auto& program : elsewhere) {
    if (program != tuvra::test::helper_test_client_program())
      tuvra::test::install_helper_test_client(program);
    wait_for_socket();
    auto stranger = client(program);
    ASSERT_EQ(stranger->read_line(), kRefused) << program;
    stranger->close_input();
    EXPECT_EQ(stranger->wait(), 0);
  }
  wait_for_socket();
  served(init_line(0, 0, 100, 100) + move_line(0.99, 0.99), "move 99,99");
  EXPECT_EQ(trace(), (Trace{"move 99,99"}));
}

TEST_F(HelperAgent, AnotherUserIsRefusedEvenWhenItReachesTheSocket) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  for (const fs::path& dir :
       {installed_.parent_path(), program_files_, program_files_.parent_path(), runtime_}) {
    ASSERT_EQ(::chmod(dir.c_str(), 0755), 0) << dir;
  }
  start_agent();
  wait_for_socket();
  ASSERT_EQ(::chmod(config_.socket_path.c_str(), 0666), 0);
  auto other = client(installed_, 65534);
  ASSERT_EQ(other->read_line(), kRefused);
  other->close_input();
  EXPECT_EQ(other->wait(), 0);

  wait_for_socket();
  served(init_line(0, 0, 100, 100) + move_line(0, 0), "move 0,0");
  EXPECT_EQ(trace(), (Trace{"move 0,0"}));
}

TEST_F(HelperAgent, ASecondClientFindsNoServerWhileOneIsServed) {
  start_agent();
  wait_for_socket();
  auto first = served(init_line(0, 0, 100, 100) + move_line(0, 0), "move 0,0");

  auto second = client(installed_);
  EXPECT_THAT(second->read_line(), ::testing::StartsWith("refused: ")) << "a second client got through";
  EXPECT_EQ(second->wait(), 0);
  // The first is still served.
  first->send(move_line(0.5, 0.5));
  until("move 50,50");
  first->close_input();
  EXPECT_EQ(first->wait(), 0);

  wait_for_socket();
  served(init_line(0, 0, 100, 100) + move_line(1, 1), "move 99,99");
}

TEST_F(HelperAgent, OneAgentPerSession) {
  std::atomic<int> holds{0};
  config_.hold_input_display = [&]()
      -> std::expected<std::unique_ptr<tuvra::platform::DisplayHold>, tuvra::platform::DisplayHoldError> {
    ++holds;
    return std::make_unique<FakeHold>();
  };
  start_agent();
  wait_for_socket();

  // A second agent of the same session ends at once and without a word.
  AgentConfig second = config_;
  second.keep_serving = [] { return false; };
  tuvra::helper::run_agent(second);
  EXPECT_EQ(holds, 1);
  EXPECT_TRUE(lines().empty()) << ::testing::PrintToString(lines());
  EXPECT_TRUE(fs::exists(runtime_ / "MorvikVodarDavezevoAjan-s1.lock"));

  // An agent of another session has a lock of its own and goes on.
  AgentConfig other = second;
  other.own_session = [] { return std::optional<std::string>("s2"); };
  tuvra::helper::run_agent(other);
  EXPECT_EQ(holds, 2);
  EXPECT_TRUE(fs::exists(runtime_ / "MorvikVodarDavezevoAjan-s2.lock"));

  // The first one still serves.
  served(init_line(0, 0, 100, 100) + move_line(0, 0), "move 0,0");
}

TEST_F(HelperAgent, EndsWithoutASessionOrADisplay) {
  using tuvra::platform::DisplayHoldError;
  config_.own_session = [] { return std::optional<std::string>(); };
  tuvra::helper::run_agent(config_);
  config_.own_session = [] { return std::optional<std::string>("../s1"); };
  tuvra::helper::run_agent(config_);
  EXPECT_TRUE(lines().empty());
  EXPECT_TRUE(fs::is_empty(runtime_));

  config_.own_session = [] { return std::optional<std::string>("s1"); };
  config_.hold_input_display =
      []() -> std::expected<std::unique_ptr<tuvra::platform::DisplayHold>, DisplayHoldError> {
    return std::unexpected(DisplayHoldError{DisplayHoldError::Open, "cannot open X display \":9\""});
  };
  tuvra::helper::run_agent(config_);
  config_.hold_input_display =
      []() -> std::expected<std::unique_ptr<tuvra::platform::DisplayHold>, DisplayHoldError> {
    return std::unexpected(DisplayHoldError{DisplayHoldError::Select, "X sunucusunda XTEST eklentisi yok"});
  };
  tuvra::helper::run_agent(config_);
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "Etkileşimli pencere istasyonu açılamadı: cannot open X display \":9\"",
                         "Etkileşimli pencere istasyonu seçilemedi: X sunucusunda XTEST eklentisi yok",
                     }));
  EXPECT_FALSE(fs::exists(config_.socket_path));
}

TEST_F(HelperAgent, BacksOffWhileTheSocketCannotBeMadeAndStartsOverOnceItWas) {
  using std::chrono::milliseconds;
  // A folder that does not exist yet, then a regular file in the socket's place.
  config_.socket_path = (runtime_ / "later" / "MorvikVodarGirdi").string();
  config_.socket_pause.pause = milliseconds(1000);
  config_.socket_pause.longest_pause = milliseconds(8000);
  std::mutex mutex;
  std::vector<milliseconds> pauses;
  config_.socket_pause.sleep = [&](milliseconds pause) {
    {
      std::lock_guard lock(mutex);
      pauses.push_back(pause);
    }
    // The pause itself, shortened: the failing passes still do not spin.
    std::this_thread::sleep_for(milliseconds(1));
  };
  auto paused = [&] {
    std::lock_guard lock(mutex);
    return pauses;
  };
  start_agent();
  tuvra::test::eventually([&] { return paused().size() >= 6; });
  auto seen = lines();
  ASSERT_GE(seen.size(), 6u);
  for (const auto& line : seen) {
    EXPECT_EQ(line, "Girdi kanalı oluşturulamadı: No such file or directory (os error 2)");
  }
  auto first = paused();
  first.resize(6);
  EXPECT_EQ(first, (std::vector<milliseconds>{milliseconds(1000), milliseconds(2000), milliseconds(4000),
                                              milliseconds(8000), milliseconds(8000), milliseconds(8000)}))
      << "each pause twice the one before, up to the longest";

  // The folder comes with the file already in it, so the agent never sees it empty.
  fs::create_directories(runtime_ / "staging");
  { std::ofstream(runtime_ / "staging" / "MorvikVodarGirdi") << "keep me"; }
  fs::rename(runtime_ / "staging", runtime_ / "later");
  EXPECT_TRUE(tuvra::test::eventually(
      [&] { return lines().back() == "Girdi kanalı oluşturulamadı: Address already in use (os error 98)"; }));
  std::string kept;
  std::getline(std::ifstream(config_.socket_path), kept);
  EXPECT_EQ(kept, "keep me");

  fs::remove(config_.socket_path);
  wait_for_socket();
  served(init_line(0, 0, 100, 100) + move_line(0, 0), "move 0,0");
  wait_for_socket();
  const std::size_t before = paused().size();
  // The folder goes away while the agent waits on its socket, which a client
  // still reaches in its new place; the pass after it fails again.
  fs::rename(runtime_ / "later", runtime_ / "moved");
  EXPECT_TRUE(can_connect((runtime_ / "moved" / "MorvikVodarGirdi").string()));
  ASSERT_TRUE(tuvra::test::eventually([&] { return paused().size() > before; }));
  EXPECT_EQ(paused()[before], milliseconds(1000)) << "a socket made starts the pauses over";
}

TEST_F(HelperAgent, AFailingAcceptRestsBetweenPassesAndIsNotedOncePerKind) {
  // Errors that would come back at once rest and each start a new pass;
  // interrupted waits are made again on the same socket.
  const std::vector<int> script = {EMFILE, EMFILE, ENFILE, EMFILE, ECONNABORTED, EINTR, EAGAIN};
  std::mutex mutex;
  std::vector<ino_t> sockets;  // the listening socket of each call
  std::vector<std::chrono::milliseconds> pauses;
  std::vector<std::string> notes;
  config_.accept = [&](int listener) -> std::expected<tuvra::platform::UniqueFd, int> {
    struct stat st {};
    ::fstat(listener, &st);
    std::size_t call;
    {
      std::lock_guard lock(mutex);
      sockets.push_back(st.st_ino);
      call = sockets.size() - 1;
    }
    if (call < script.size()) return std::unexpected(script[call]);
    return tuvra::platform::accept_helper_client(listener);
  };
  config_.accept_pause.sleep = [&](std::chrono::milliseconds pause) {
    std::lock_guard lock(mutex);
    pauses.push_back(pause);
  };
  config_.accept_pause.note = [&](std::string_view note) {
    std::lock_guard lock(mutex);
    notes.emplace_back(note);
  };
  start_agent();
  // Until the script is used up the agent opens and closes a socket on each
  // pass; a client must come only once it waits on the last one.
  const bool past_script = tuvra::test::eventually(
      [&] {
        std::lock_guard lock(mutex);
        return sockets.size() > script.size();
      },
      std::chrono::seconds(10));
  if (!past_script) {
    stop_agent();  // before the recorders above go
    FAIL() << "the agent did not come past the failing accepts";
  }
  wait_for_socket();
  served(init_line(0, 0, 100, 100) + move_line(0.5, 0.5), "move 50,50");
  stop_agent();

  std::lock_guard lock(mutex);
  using std::chrono::milliseconds;
  EXPECT_EQ(pauses, (std::vector<milliseconds>(4, milliseconds(100))))
      << "one pause of 100 ms after each of the four lasting failures, none after an interrupted wait";
  EXPECT_EQ(notes, (std::vector<std::string>{
                       "accept on the helper socket failed: Too many open files (os error 24); trying "
                       "again every 100 ms",
                       "accept on the helper socket failed: Too many open files in system (os error 23); "
                       "trying again every 100 ms",
                   }));
  ASSERT_GE(sockets.size(), 8u);
  EXPECT_EQ(std::set<ino_t>(sockets.begin(), sockets.begin() + 5).size(), 5u)
      << "each lasting failure should end its pass and its socket";
  EXPECT_EQ(std::set<ino_t>(sockets.begin() + 4, sockets.begin() + 8).size(), 1u)
      << "an interrupted wait should be made again on the same socket";
  EXPECT_TRUE(lines().empty()) << ::testing::PrintToString(lines());
}

}  // namespace

namespace {

std::string command_line(const InputCommand& command) { return tuvra::to_json(command).dump() + "\n"; }

// The desktop program's own input controller against a real agent. Whether
// the agent serves it or refuses it, every command either reaches the agent
// or is injected by the controller itself; none is written into a
// connection that the agent drops unread.
TEST_F(HelperAgent, EveryCommandOfARealControllerIsAppliedByOneSide) {
  struct Case {
    const char* what;
    bool installed;
  };
  const InputCommand commands[] = {
      InputCommand::apply(InputEvent::MouseMove{0.5, 0.5}),
      InputCommand::apply(InputEvent::MouseButton{tuvra::Button::Left, true}),
      InputCommand::apply(InputEvent::MouseMove{0.25, 0.25}),
      InputCommand::apply(InputEvent::MouseButton{tuvra::Button::Left, false}),
      InputCommand::apply(InputEvent::MouseButton{tuvra::Button::Right, true}),
      InputCommand::apply(InputEvent::MouseButton{tuvra::Button::Right, false}),
  };
  const Trace round = {"move 50,50",     "button Left down",  "move 25,25",
                       "button Left up", "button Right down", "button Right up"};
  // A refused connection costs a command only now and then on the old path;
  // enough rounds make that show.
  constexpr int kRounds = 5;
  Trace applied;
  for (int i = 0; i < kRounds; ++i) applied.insert(applied.end(), round.begin(), round.end());
  start_agent();
  for (const Case c : {Case{"served", true}, Case{"refused", false}}) {
    SCOPED_TRACE(c.what);
    {
      std::lock_guard lock(shared_->mutex);
      shared_->trace.clear();
    }
    wait_for_socket();
    fs::path program = c.installed ? installed_ : tuvra::test::helper_test_client_program();
    tuvra::test::HelperClientProcess sharer(
        {program, {"controller", config_.socket_path, "0", "0", "100", "100"}, std::nullopt, std::nullopt});
    std::vector<std::string> answers;
    for (int i = 0; i < kRounds; ++i) {
      for (const auto& command : commands) {
        sharer.send(command_line(command));
        answers.push_back(sharer.read_line());
      }
    }
    const std::string side = c.installed ? "forwarded" : "local";
    EXPECT_EQ(answers, std::vector<std::string>(applied.size(), side));
    if (c.installed) until_length(applied.size());
    EXPECT_EQ(trace(), c.installed ? applied : Trace{});
    sharer.close_input();
    EXPECT_EQ(sharer.wait(), 0);
  }
}

// The real logind look-up of the client's session: a process of the agent's
// session is served; so is one that the desktop started outside every
// session, but only while the agent's session is the active one of seat0.
TEST_F(HelperAgent, ServesTheUsersProgramInItsSessionOrOutsideAnyWhileActive) {
  auto active = std::make_shared<std::pair<std::mutex, std::optional<std::string>>>();
  config_.own_session = [] { return std::optional<std::string>("7"); };
  config_.inspector.session = tuvra::platform::session_of_process;
  config_.inspector.active_session = [active] {
    std::lock_guard lock(active->first);
    return active->second;
  };
  struct Case {
    const char* what;
    std::optional<std::string> session;  // "": outside every session
    std::optional<std::string> active;
    bool served;
  };
  std::vector<Case> cases = {
      {"outside every session, its session active", "", "7", true},
      {"outside every session, another session active", "", "8", false},
      {"outside every session, nothing active", "", std::nullopt, false},
  };
  auto groups = tuvra::test::SessionCgroups::create();
  if (groups) {
    cases.push_back({"in its session", "7", "8", true});
    cases.push_back({"in another session", "8", "7", false});
    cases.push_back({"in another session while that one is active", "8", "8", false});
  } else {
    // Without control groups of our own only this process's place is left,
    // which must then be outside every session.
    auto mine = tuvra::platform::session_of_process(::getpid());
    if (!mine || *mine) GTEST_SKIP() << groups.error() << ", and this test runs inside a session";
    std::cerr << "only the process outside every session is tried: " << groups.error() << "\n";
  }
  start_agent();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    {
      std::lock_guard lock(active->first);
      active->second = c.active;
    }
    std::optional<fs::path> cgroup;
    if (groups) cgroup = c.session->empty() ? (*groups)->app_scope() : (*groups)->session_scope(*c.session);
    wait_for_socket();
    auto program = client(installed_, std::nullopt, cgroup);
    EXPECT_EQ(program->read_line(), c.served ? "connected" : kRefused);
    auto seen = tuvra::platform::session_of_process(program->pid());
    ASSERT_TRUE(seen.has_value()) << seen.error();
    EXPECT_EQ(seen->value_or(""), *c.session) << "the client is not where the case puts it";
    program->close_input();
    EXPECT_EQ(program->wait(), 0);
  }
}

}  // namespace
