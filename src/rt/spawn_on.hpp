// A detached task on an executor of the caller's choice (a strand keeps such
// tasks in the order they were started), whose failure is logged by name.
#pragma once

#include <boost/asio/strand.hpp>
#include <exception>
#include <string>
#include <type_traits>
#include <utility>

#include "rt/runtime.hpp"

namespace rt {

// keep (the object whose member the task is) lives until the task ends.
template <class Ex, class Keep = std::nullptr_t>
void spawn_on(const Ex& ex, Task<void> task, std::string name, Keep keep = nullptr) {
  boost::asio::co_spawn(ex, std::move(task),
                        [name = std::move(name), keep = std::move(keep)](std::exception_ptr e) {
                          if (e) log_task_failure(name, e);
                        });
}

// A lambda is kept alive until its coroutine ends.
template <class Ex, class F>
requires std::is_invocable_v<F&>
void spawn_on(const Ex& ex, F task_fn, std::string name) {
  boost::asio::co_spawn(ex, std::move(task_fn), [name = std::move(name)](std::exception_ptr e) {
    if (e) log_task_failure(name, e);
  });
}

// On a strand of its own on the runtime: for a task that races its waits
// with `||`, whose branches must all run on one strand (see rt::sleep).
inline void spawn_on_new_strand(Task<void> task, std::string name) {
  spawn_on(boost::asio::make_strand(io_context()), std::move(task), std::move(name));
}

}  // namespace rt
