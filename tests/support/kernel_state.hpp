// The scheduling state the kernel reports for a process or one of its
// threads: 'R' running, 'S' asleep (waiting for something), 'T' stopped, 'Z'
// ended and not yet reaped; '?' when it cannot be read.
#pragma once

#include <sys/types.h>

#include <fstream>
#include <sstream>
#include <string>

namespace tuvra::test {

inline char kernel_state(const std::string& stat_path) {
  std::ifstream stat(stat_path);
  std::stringstream text;
  text << stat.rdbuf();
  // "pid (comm) state ...": the name may hold anything, the state follows its last ')'.
  const std::string line = text.str();
  const auto close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return '?';
  return line[close + 2];
}

inline char process_state(pid_t pid) { return kernel_state("/proc/" + std::to_string(pid) + "/stat"); }
// A thread of this process, by its id (gettid()).
inline char thread_state(pid_t tid) {
  return kernel_state("/proc/self/task/" + std::to_string(tid) + "/stat");
}

}  // namespace tuvra::test
