#include "platform/os_error.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "log/debug_log.hpp"

namespace tuvra::platform {

std::string os_error_text(int error) {
  return fmt::format("{} (os error {})", std::system_category().message(error), error);
}

void write_stderr_line(std::string_view text) {
  // The lines quote what a console user can set (a session's DISPLAY), and
  // the journal takes each line feed as a new record of the root service and
  // a leading "<N>" as its priority.
  std::string line;
  append_escaped_log_text(line, text);
  line.push_back('\n');
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace tuvra::platform
