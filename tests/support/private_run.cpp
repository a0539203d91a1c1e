/*
 * Forks a child that takes a mount namespace of its own, makes every mount in it private, puts an
 * empty tmpfs on /run, runs the body and sends its text back over a pipe. The parent reads the
 * pipe to its end and then reaps the child. Exit code kRan yields the text; any other ending
 * yields the text (or a stock message when the text is empty) as the error.
 */
#include "support/private_run.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <fstream>

namespace tuvra::test {

namespace {

constexpr int kRan = 0;
constexpr int kNotSetUp = 2;

// _exit skips the atexit handlers and static destructors that the child inherited from the test
// process; a failed write other than EINTR stops the writing.
[[noreturn]] void finish(int out, int code, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(out, text.data() + done, text.size() - done);
    if (n <= 0 && errno != EINTR) break;
    if (n > 0) done += static_cast<std::size_t>(n);
  }
  ::_exit(code);
}

}  // namespace

std::expected<std::string, std::string> run_with_private_run(const std::function<std::string()>& body) {
  int pipe[2];
  if (::pipe2(pipe, O_CLOEXEC) != 0) return std::unexpected(std::string("pipe failed"));
  pid_t child = ::fork();
  if (child < 0) return std::unexpected(std::string("fork failed"));
  if (child == 0) {
    ::close(pipe[0]);
    if (::unshare(CLONE_NEWNS) != 0)
      finish(pipe[1], kNotSetUp, std::string("unshare: ") + std::strerror(errno));
    // Private propagation must come first, or the tmpfs mount would reach the machine's own /run.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0) {
      finish(pipe[1], kNotSetUp, std::string("mount: ") + std::strerror(errno));
    }
    std::string out;
    try {
      out = body();
    } catch (const std::exception& e) {
      out = std::string("threw: ") + e.what();
    }
    finish(pipe[1], kRan, out);
  }
  ::close(pipe[1]);
  std::string out;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(pipe[0], buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    // End of input comes once the child exits, because the parent closed its copy of the write
    // end.
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipe[0]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // A signal or kNotSetUp ends here, with the child's text as the reason.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != kRan) {
    return std::unexpected(out.empty() ? std::string("the child did not finish") : out);
  }
  return out;
}

void write_file(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

}  // namespace tuvra::test
