/*
 * Keeps the join work under a mutex. start_join_work copies it out and runs it unlocked, so the
 * work may itself call set_join_work.
 */
#include "peer/join_work.hpp"

#include <mutex>

namespace tuvra {
namespace {

std::mutex join_work_mutex;
std::function<void()> join_work;

}  // namespace

void set_join_work(std::function<void()> work) {
  std::lock_guard lock(join_work_mutex);
  join_work = std::move(work);
}

void start_join_work() {
  std::function<void()> work;
  {
    std::lock_guard lock(join_work_mutex);
    work = join_work;
  }
  if (work) work();
}

}  // namespace tuvra
