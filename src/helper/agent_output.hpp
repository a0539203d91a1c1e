// What the agent writes on its standard output and error. The service reads
// it through a pipe and passes it on to its own standard error, which the
// root unit's journal keeps: the agent runs as the console's user, who can
// attach to it and make it print anything, so every line is escaped, cut to a
// bounded length, limited in number per time window and named by the agent's
// uid, and never taken for a line of the service's own.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "platform/helper_socket.hpp"

namespace tuvra::helper {

inline constexpr std::string_view kAgentLinePrefix = "Yardımcı ajan (uid {}): ";
inline constexpr std::string_view kAgentLineCut = " [satırın kalanı kesildi]";
inline constexpr std::string_view kAgentLinesDropped = "{} satır atlandı";

// A longer line keeps this many of its bytes.
inline constexpr std::size_t kAgentLineBytes = 1024;
// At most this many lines per window; the rest are counted, and the count is
// written once the next window takes lines again or the output ends.
inline constexpr std::size_t kAgentLinesPerWindow = 20;
inline constexpr std::chrono::milliseconds kAgentLineWindow = std::chrono::seconds(10);

struct AgentOutputLimits {
  std::size_t line_bytes = kAgentLineBytes;
  std::size_t lines_per_window = kAgentLinesPerWindow;
  std::chrono::milliseconds window = kAgentLineWindow;
  std::function<std::chrono::steady_clock::time_point()> now = [] {
    return std::chrono::steady_clock::now();
  };
};

// Valid UTF-8 escaped as the service's own lines are (controls and line
// separators), and every byte of what is not valid UTF-8 as "\xNN".
std::string escape_agent_output(std::string_view bytes);

// Cuts the agent's bytes into lines and writes each, prefixed, through
// `write_line`, within the limits.
class AgentOutputRelay {
 public:
  AgentOutputRelay(uid_t uid, AgentOutputLimits limits, std::function<void(std::string_view)> write_line);

  void feed(std::string_view bytes);
  // At the end of the output: a last line without its line feed, and the
  // count of lines dropped.
  void finish();

 private:
  void end_line();
  void write_dropped();

  std::string prefix_;
  AgentOutputLimits limits_;
  std::function<void(std::string_view)> write_line_;
  std::string line_;
  bool cut_ = false;
  bool window_started_ = false;
  std::chrono::steady_clock::time_point window_start_;
  std::size_t window_lines_ = 0;
  std::size_t dropped_ = 0;
};

// A thread of its own that relays the output until the agent's last writer
// closes the pipe. Destroying the reader (once the agent is ended) relays what
// is already in the pipe and ends the thread, even while something the agent
// started still holds the write end.
class AgentOutputReader {
 public:
  static std::expected<std::unique_ptr<AgentOutputReader>, std::string> start(platform::UniqueFd output,
                                                                              AgentOutputRelay relay);
  ~AgentOutputReader();
  AgentOutputReader(const AgentOutputReader&) = delete;
  AgentOutputReader& operator=(const AgentOutputReader&) = delete;

 private:
  AgentOutputReader(platform::UniqueFd output, platform::UniqueFd wake, AgentOutputRelay relay);
  void run();
  // After the wake: what is in the pipe, up to one pipe's worth.
  void drain(char* buffer, std::size_t size);

  platform::UniqueFd output_;
  platform::UniqueFd wake_;
  AgentOutputRelay relay_;
  std::thread thread_;
};

}  // namespace tuvra::helper
