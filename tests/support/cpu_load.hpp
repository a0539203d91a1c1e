// Busy processes that keep chosen CPUs fully loaded, for tests and
// benchmarks of what happens to sessions on a loaded machine. Each is a child
// process pinned to one CPU that only spins; they end with stop(), with the
// object, and with this process.
#pragma once

#include <sys/types.h>

#include <vector>

namespace tuvra::test {

class CpuLoad {
 public:
  CpuLoad() = default;
  ~CpuLoad() { stop(); }
  CpuLoad(const CpuLoad&) = delete;
  CpuLoad& operator=(const CpuLoad&) = delete;

  // One busy process on every online CPU but the first `spared`; false when
  // a process could not be started (those that did keep running).
  bool start_all_but(int spared);
  void stop();
  bool running() const { return !children_.empty(); }
  int busy_cpus() const { return static_cast<int>(children_.size()); }

 private:
  std::vector<pid_t> children_;
};

}  // namespace tuvra::test
