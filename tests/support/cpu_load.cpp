#include "support/cpu_load.hpp"

#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tuvra::test {

bool CpuLoad::start_all_but(int spared) {
  stop();
  const int cpus = static_cast<int>(::sysconf(_SC_NPROCESSORS_ONLN));
  const pid_t parent = ::getpid();
  bool all = true;
  for (int cpu = spared; cpu < cpus; ++cpu) {
    const pid_t pid = ::fork();
    if (pid < 0) {
      all = false;
      continue;
    }
    if (pid == 0) {
      // Only async-signal-safe calls here: the parent has many threads. The
      // child lets go of the parent's descriptors (the browser's pipe among
      // them) and dies with the thread that started it.
      ::syscall(SYS_close_range, 3u, ~0u, 0u);
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(0);
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(cpu, &one);
      ::sched_setaffinity(0, sizeof one, &one);
      for (;;) asm volatile("" ::: "memory");
    }
    children_.push_back(pid);
  }
  return all;
}

void CpuLoad::stop() {
  for (pid_t pid : children_) ::kill(pid, SIGKILL);
  for (pid_t pid : children_) ::waitpid(pid, nullptr, 0);
  children_.clear();
}

}  // namespace tuvra::test
