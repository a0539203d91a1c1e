/*
 * Counts two kinds of stream threads. Capture threads are found by the names listed under
 * /proc/self/task. Encoder threads are counted by replacing pthread_create: a start routine that
 * lies in a shared object whose path contains "libvpx" is wrapped, and an atomic counter rises
 * when the thread is created and falls when its routine returns or unwinds.
 */
#include "support/thread_census.hpp"

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace tuvra::test {
namespace {

std::atomic<int> g_encoder_threads{0};

using StartRoutine = void* (*)(void*);
using CreateFn = int (*)(pthread_t*, const pthread_attr_t*, StartRoutine, void*);

CreateFn real_pthread_create() {
  // RTLD_NEXT finds the next pthread_create after this one in lookup order, the C library's; the
  // lookup runs once.
  static const auto real = reinterpret_cast<CreateFn>(::dlsym(RTLD_NEXT, "pthread_create"));
  return real;
}

bool lies_in_libvpx(StartRoutine routine) {
  Dl_info info{};
  return ::dladdr(reinterpret_cast<void*>(routine), &info) != 0 && info.dli_fname != nullptr &&
         std::strstr(info.dli_fname, "libvpx") != nullptr;
}

struct CountedStart {
  StartRoutine routine;
  void* arg;
};

void* run_counted(void* raw) {
  // The heap block is copied and freed before the routine runs, so it never outlives a thread that
  // does not return normally.
  const CountedStart start = *static_cast<CountedStart*>(raw);
  delete static_cast<CountedStart*>(raw);
  // Also counted down when the thread ends by pthread_exit, which unwinds.
  struct Leave {
    ~Leave() { g_encoder_threads.fetch_sub(1); }
  } leave;
  return start.routine(start.arg);
}

}  // namespace

int live_capture_threads() {
  int n = 0;
  std::error_code ec;
  // With the error_code form, an unreadable directory yields a count of zero rather than an
  // exception.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    // "screen-capture-wgc"/"-gdi" and "capture-relay-win", cut to 15 characters.
    if (name.starts_with("screen-capture") || name.starts_with("capture-relay")) ++n;
  }
  return n;
}

int live_encoder_threads() { return g_encoder_threads.load(); }

}  // namespace tuvra::test

// Counted from the moment of creation, so a check right after the encoder
// was made already sees its threads.
extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*routine)(void*),
                              void* arg) noexcept {
  using namespace tuvra::test;
  if (!lies_in_libvpx(routine)) return real_pthread_create()(thread, attr, routine, arg);
  auto* start = new CountedStart{routine, arg};
  g_encoder_threads.fetch_add(1);
  const int rc = real_pthread_create()(thread, attr, &run_counted, start);
  // run_counted never runs when creation fails, so the count and the start block are undone here.
  if (rc != 0) {
    g_encoder_threads.fetch_sub(1);
    delete start;
  }
  return rc;
}
