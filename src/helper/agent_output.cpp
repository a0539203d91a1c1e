#include "helper/agent_output.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "json/utf8.hpp"
#include "log/debug_log.hpp"
#include "platform/os_error.hpp"

namespace tuvra::helper {

namespace {

// What a pipe holds by default. Anything past that, read after the wake,
// was written after the agent ended, by something it left running.
constexpr std::size_t kDrainBytes = 65536;
constexpr std::size_t kReadSize = 4096;

}  // namespace

std::string escape_agent_output(std::string_view bytes) {
  std::string out;
  std::size_t valid = 0;  // bytes at the front of `bytes` that are valid UTF-8
  auto flush = [&] {
    append_escaped_log_text(out, bytes.substr(0, valid));
    bytes.remove_prefix(valid);
    valid = 0;
  };
  while (valid < bytes.size()) {
    std::size_t n = json::utf8_sequence_length(bytes.substr(valid));
    if (n > 0) {
      valid += n;
      continue;
    }
    flush();
    char hex[8];
    std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned>(static_cast<unsigned char>(bytes[0])));
    out += hex;
    bytes.remove_prefix(1);
  }
  flush();
  return out;
}

AgentOutputRelay::AgentOutputRelay(uid_t uid, AgentOutputLimits limits,
                                   std::function<void(std::string_view)> write_line)
    : prefix_(fmt::format(fmt::runtime(kAgentLinePrefix), uid)),
      limits_(std::move(limits)),
      write_line_(std::move(write_line)) {}

void AgentOutputRelay::feed(std::string_view bytes) {
  while (!bytes.empty()) {
    std::size_t end = bytes.find('\n');
    std::string_view part = bytes.substr(0, end);
    std::size_t room = limits_.line_bytes - std::min(line_.size(), limits_.line_bytes);
    line_.append(part.substr(0, room));
    cut_ = cut_ || part.size() > room;
    if (end == std::string_view::npos) return;
    end_line();
    bytes.remove_prefix(end + 1);
  }
}

void AgentOutputRelay::finish() {
  if (!line_.empty() || cut_) end_line();
  write_dropped();
}

void AgentOutputRelay::end_line() {
  auto now = limits_.now();
  if (!window_started_ || now - window_start_ >= limits_.window) {
    write_dropped();
    window_started_ = true;
    window_start_ = now;
    window_lines_ = 0;
  }
  if (window_lines_ < limits_.lines_per_window) {
    ++window_lines_;
    write_line_(prefix_ + escape_agent_output(line_) + (cut_ ? std::string(kAgentLineCut) : std::string()));
  } else {
    ++dropped_;
  }
  line_.clear();
  cut_ = false;
}

void AgentOutputRelay::write_dropped() {
  if (dropped_ == 0) return;
  write_line_(prefix_ + fmt::format(fmt::runtime(kAgentLinesDropped), dropped_));
  dropped_ = 0;
}

std::expected<std::unique_ptr<AgentOutputReader>, std::string> AgentOutputReader::start(
    platform::UniqueFd output, AgentOutputRelay relay) {
  platform::UniqueFd wake(::eventfd(0, EFD_CLOEXEC));
  if (!wake) return platform::os_failure(errno);
  try {
    return std::unique_ptr<AgentOutputReader>(
        new AgentOutputReader(std::move(output), std::move(wake), std::move(relay)));
  } catch (const std::system_error& e) {
    // No thread to read with: the caller stops the agent.
    return std::unexpected(std::string(e.what()));
  }
}

AgentOutputReader::AgentOutputReader(platform::UniqueFd output, platform::UniqueFd wake,
                                     AgentOutputRelay relay)
    : output_(std::move(output)), wake_(std::move(wake)), relay_(std::move(relay)) {
  thread_ = std::thread([this] { run(); });
}

AgentOutputReader::~AgentOutputReader() {
  std::uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof(one));
  thread_.join();
}

void AgentOutputReader::run() {
  char buffer[kReadSize];
  pollfd fds[2] = {{output_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0) {
      drain(buffer, sizeof buffer);
      break;
    }
    if (fds[0].revents == 0) continue;
    ssize_t n = ::read(output_.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    relay_.feed(std::string_view(buffer, static_cast<std::size_t>(n)));
  }
  relay_.finish();
}

void AgentOutputReader::drain(char* buffer, std::size_t size) {
  int flags = ::fcntl(output_.get(), F_GETFL);
  if (flags < 0 || ::fcntl(output_.get(), F_SETFL, flags | O_NONBLOCK) != 0) return;
  for (std::size_t taken = 0; taken < kDrainBytes;) {
    ssize_t n = ::read(output_.get(), buffer, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    relay_.feed(std::string_view(buffer, static_cast<std::size_t>(n)));
    taken += static_cast<std::size_t>(n);
  }
}

}  // namespace tuvra::helper
