// Figures of this process and the machine for benchmarks: resident memory,
// CPU time used, threads, the load average.
#pragma once

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace tuvra::test {

inline double cpu_seconds(const rusage& r) {
  return double(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
         double(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

// User plus system time of every thread of this process so far.
inline double self_cpu_seconds() {
  rusage r{};
  ::getrusage(RUSAGE_SELF, &r);
  return cpu_seconds(r);
}

// What the allocator has handed out and not got back.
inline long heap_in_use_kib() { return static_cast<long>(mallinfo2().uordblks / 1024); }

inline long rss_kib() {
  std::ifstream statm("/proc/self/statm");
  long pages_total = 0, pages_resident = 0;
  statm >> pages_total >> pages_resident;
  return pages_resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

// Threads of this process whose name (cut to 15 characters, as the kernel
// keeps it) passes counts.
template <class Pred>
int threads_where(Pred counts) {
  int n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (counts(name)) ++n;
  }
  return n;
}

inline std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

}  // namespace tuvra::test
