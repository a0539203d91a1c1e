/*
 * Runs a TURN server as a child process. start() builds the whole configuration as command-line
 * arguments. The database, pid file and log go into a fresh temporary folder. It spawns
 * "turnserver" from PATH with its standard streams on /dev/null. It then polls until the child
 * exits or a UDP socket on the port shows up in /proc/net/udp. The destructor stops and reaps the
 * child, and log() returns the log file for failure messages.
 */
#include "support/turn_server.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "support/patience.hpp"

extern char** environ;

namespace tuvra::test {
namespace {

// Whether this namespace has a UDP socket bound to the port (any address).
bool udp_port_bound(std::uint16_t port) {
  std::ifstream in("/proc/net/udp");
  std::string line;
  std::getline(in, line);  // header
  // /proc/net/udp lists each local address as hex IP, colon, four upper-case hex digits of port;
  // port 3478 gives the needle ":0D96 ".
  const std::string needle = fmt::format(":{:04X} ", port);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local;
    fields >> slot >> local;
    // The space added to the field makes the needle match only the port at the field's end,
    // whatever the address before the colon.
    if ((local + " ").ends_with(needle)) return true;
  }
  return false;
}

// Polls every 20 ms with WNOHANG; true once the child has been reaped within the limit.
bool reap(pid_t pid, std::chrono::milliseconds limit) {
  return eventually([&] { return waitpid(pid, nullptr, WNOHANG) == pid; }, limit,
                    std::chrono::milliseconds(20));
}

}  // namespace

std::expected<std::unique_ptr<TurnServer>, std::string> TurnServer::start(Options options) {
  // The constructor is private, so make_unique cannot reach it.
  std::unique_ptr<TurnServer> server(new TurnServer());
  server->options_ = std::move(options);
  const Options& o = server->options_;
  auto made = TempDir::make("tuvra-turn");
  if (!made) return std::unexpected(made.error());
  server->dir_.emplace(std::move(*made));
  const std::filesystem::path& dir = server->dir_->path();

  std::vector<std::string> args{"turnserver",
                                "-n",
                                "--no-cli",
                                "--no-tls",
                                "--no-dtls",
                                "--no-tcp-relay",
                                "--listening-ip=" + o.address,
                                "--relay-ip=" + o.address,
                                "--listening-port=" + std::to_string(o.port),
                                "--min-port=49152",
                                "--max-port=49407",
                                "--lt-cred-mech",
                                "--user=" + o.user + ":" + o.password,
                                "--realm=" + o.realm,
                                "--db=" + (dir / "turndb").string(),
                                "--pidfile=" + (dir / "turn.pid").string(),
                                "--log-file=" + (dir / "turn.log").string(),
                                "--simple-log",
                                "--no-stdout-log"};
  std::vector<char*> argv;
  // argv points into the strings of args, which must stay alive until the spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  posix_spawn_file_actions_adddup2(&actions, null_fd, 0);
  posix_spawn_file_actions_adddup2(&actions, null_fd, 1);
  posix_spawn_file_actions_adddup2(&actions, null_fd, 2);
  // posix_spawnp returns an error number itself rather than setting errno, hence strerror(rc).
  int rc = posix_spawnp(&server->pid_, "turnserver", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(null_fd);
  if (rc != 0) {
    // Setting pid_ to -1 keeps the destructor from signalling a process that never started.
    server->pid_ = -1;
    return std::unexpected(std::string("cannot start turnserver: ") + std::strerror(rc));
  }
  bool ended = false;
  const bool listening = eventually(
      [&] {
        // Checking for exit on each poll catches a server that quits at once, for example on bad
        // arguments, without waiting out kPatience; the waitpid also reaps it.
        ended = waitpid(server->pid_, nullptr, WNOHANG) == server->pid_;
        return ended || udp_port_bound(o.port);
      },
      kPatience, std::chrono::milliseconds(20));
  if (ended) {
    server->pid_ = -1;
    return std::unexpected("turnserver ended at start: " + server->log());
  }
  // On timeout the child is still running; pid_ is kept, so destroying the returned-from
  // unique_ptr terminates it.
  if (!listening) return std::unexpected("turnserver does not listen: " + server->log());
  return server;
}

TurnServer::~TurnServer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    // SIGTERM first, with up to three seconds to exit; then SIGKILL and a blocking wait, so no
    // child is left unreaped.
    if (!reap(pid_, std::chrono::seconds(3))) {
      ::kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
}

std::string TurnServer::url() const {
  return fmt::format("turn:{}:{}?transport=udp", options_.address, options_.port);
}

std::string TurnServer::log() const {
  // A missing log file yields an empty string.
  std::ifstream in(dir_->path() / "turn.log");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace tuvra::test
