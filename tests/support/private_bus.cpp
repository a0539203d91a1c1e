/*
 * Starts dbus-run-session running a shell script with its standard input and output on pipes to
 * this process. The constructor reads the script's output until READY, takes the bus address from
 * its BUS= line and, only when no error was found, points this process at that bus. The write end
 * of the input pipe is kept open, so the script's final read blocks and the session lives. The
 * destructor closes that end, which lets the stop commands run, then waits for the child to end.
 */
#include "support/private_bus.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

extern char** environ;

namespace tuvra::test {
namespace {

// Reads lines from fd until one starts with "READY" or the limit passes.
std::vector<std::string> read_lines_until_ready(int fd, std::chrono::milliseconds limit) {
  std::vector<std::string> lines;
  std::string partial;
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // On timeout, poll failure or end of output, the lines so far are returned and the caller sees
    // that the last one is not READY.
    if (left.count() <= 0) return lines;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return lines;
    char buffer[512];
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return lines;
    partial.append(buffer, static_cast<std::size_t>(n));
    std::size_t nl;
    while ((nl = partial.find('\n')) != std::string::npos) {
      lines.push_back(partial.substr(0, nl));
      partial.erase(0, nl + 1);
      if (lines.back().starts_with("READY")) return lines;
    }
  }
}

// Gives the name with its '=', so "HOME=/x" becomes "HOME="; for an entry with no '=', npos + 1
// wraps to 0 and the result is empty.
std::string_view name_of(std::string_view entry) { return entry.substr(0, entry.find('=') + 1); }

}  // namespace

PrivateBus::PrivateBus(PrivateBusOptions options) {
  int in[2], out[2];
  // Close-on-exec keeps the ends this process holds out of the child; adddup2 gives the child
  // fresh descriptors 0 and 1 without that flag.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
    error_ = "pipe failed";
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);

  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    // The inherited bus address is always dropped, and any variable named in options.env is
    // dropped here and appended with its own value below.
    bool replaced = name_of(entry) == "DBUS_SESSION_BUS_ADDRESS=";
    for (const auto& own : options.env) replaced = replaced || name_of(entry) == name_of(own);
    if (!replaced) env_text.emplace_back(entry);
  }
  env_text.insert(env_text.end(), options.env.begin(), options.env.end());
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  // Prints the bus address, starts what the test needs, says READY, then
  // waits until its standard input is closed.
  auto or_nothing = [](const std::string& commands) {
    // ":" is the shell's no-op, so empty start or stop commands still leave a valid script.
    return commands.empty() ? std::string(":") : commands;
  };
  std::string script = "echo \"BUS=$DBUS_SESSION_BUS_ADDRESS\"; " + or_nothing(options.start) +
                       "; echo READY; read -r _; " + or_nothing(options.stop);
  const char* argv[] = {"dbus-run-session", "--", "sh", "-c", script.c_str(), nullptr};
  int rc =
      ::posix_spawnp(&pid_, "dbus-run-session", &actions, nullptr, const_cast<char**>(argv), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  // The script's read -r returns only once this end is closed.
  control_fd_ = in[1];
  if (rc != 0) {
    ::close(out[0]);
    pid_ = -1;
    // posix_spawnp returns the error number rather than setting errno.
    error_ = std::string("cannot start dbus-run-session: ") + std::strerror(rc);
    return;
  }
  auto lines = read_lines_until_ready(out[0], std::chrono::seconds(20));
  ::close(out[0]);
  for (const auto& line : lines) {
    if (line.starts_with("BUS=")) address_ = line.substr(4);
    // FAILED sets the error even though READY still follows it.
    if (line == "FAILED") error_ = options.failure;
  }
  if (lines.empty() || !lines.back().starts_with("READY")) error_ = "the bus session did not become ready";
  if (address_.empty() && error_.empty()) error_ = "no session bus address";
  if (error_.empty()) ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
}

PrivateBus::~PrivateBus() {
  if (control_fd_ >= 0) ::close(control_fd_);
  if (pid_ > 0) {
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

}  // namespace tuvra::test
