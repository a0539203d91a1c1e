// The desktop program's stand-in for the screen helper's tests: the program
// built from programs/helper_test_client.cpp, placed under any path (the
// agent serves it only as "<Program Files>/Morvik Vodar/tuvra_sharer") and
// run as a child that the test feeds through its standard input and hears
// from through its standard output.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tuvra::test {

// $TUVRA_BINARY_DIR/helper_test_client.
std::filesystem::path helper_test_client_program();

// True while a socket listens at `path` (as /proc/net/unix shows it).
bool unix_socket_listening(const std::string& path);

// Puts the program at `path` (a hard link, else a copy), creating folders.
void install_helper_test_client(const std::filesystem::path& path);

class HelperClientProcess {
 public:
  struct Options {
    std::filesystem::path executable;
    std::vector<std::string> args;  // after argv[0]
    std::optional<uid_t> uid;       // run as this user (and its group)
    // Put into this control group (its folder) before it starts.
    std::optional<std::filesystem::path> cgroup;
  };
  explicit HelperClientProcess(Options options);
  ~HelperClientProcess();  // kills the child if it still runs
  HelperClientProcess(const HelperClientProcess&) = delete;
  HelperClientProcess& operator=(const HelperClientProcess&) = delete;

  pid_t pid() const { return pid_; }
  void send(const std::string& bytes);
  void close_input();
  // The next line of its output without the line feed; "" when none came in time.
  std::string read_line(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // The exit code; -1 when it did not end in time or ended by a signal.
  int wait(std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  std::string buffered_;
};

}  // namespace tuvra::test
