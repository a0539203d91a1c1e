// The asynchronous runtime: one io_context run by max(4, cores) threads for
// tasks, and the task helpers every module uses (spawn, spawn_blocking,
// spawn_may_hang, block_on, sleep). Blocking work runs on the pool of
// rt/blocking_pool.hpp; a task bounded in time uses rt/timeout.hpp.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <cassert>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include "rt/blocking_pool.hpp"

namespace rt {

template <class T = void>
using Task = boost::asio::awaitable<T>;
using Executor = boost::asio::any_io_executor;
using Duration = std::chrono::steady_clock::duration;

// The process-wide runtime, started on first use and never torn down.
boost::asio::io_context& io_context();
Executor executor();
// True on a thread that runs the io_context.
bool on_runtime_thread();
// How many threads run the io_context: max(4, cores).
unsigned runtime_thread_count();

// Logs what a task throws; the name appears in that line.
void log_task_failure(std::string_view name, std::exception_ptr error);

// Starts a detached task. A lambda is kept alive until its coroutine ends.
template <class F>
requires std::is_invocable_v<F&>
void spawn(F task_fn, std::string name = "task") {
  boost::asio::co_spawn(executor(), std::move(task_fn), [name = std::move(name)](std::exception_ptr e) {
    if (e) log_task_failure(name, e);
  });
}
inline void spawn(Task<void> task, std::string name = "task") {
  boost::asio::co_spawn(executor(), std::move(task), [name = std::move(name)](std::exception_ptr e) {
    if (e) log_task_failure(name, e);
  });
}

namespace detail {

template <class F, class R = std::invoke_result_t<F&>>
Task<R> spawn_on_pool(BlockingKind kind, F f) {
  using Sig = std::conditional_t<std::is_void_v<R>, void(std::exception_ptr),
                                 void(std::exception_ptr, std::optional<R>)>;
  auto init = [](auto handler, BlockingKind k, F fn) {
    auto ex = boost::asio::get_associated_executor(handler, executor());
    struct Outcome {
      bool ran = false;
      std::exception_ptr error;
      std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> value{};
    };
    auto outcome = std::make_shared<Outcome>();
    auto work = [fn = std::move(fn), outcome]() mutable {
      outcome->ran = true;
      try {
        if constexpr (std::is_void_v<R>) {
          fn();
        } else {
          outcome->value.emplace(fn());
        }
      } catch (...) {
        outcome->error = std::current_exception();
      }
    };
    auto resume = [h = std::move(handler), ex, outcome]() mutable {
      boost::asio::post(ex, [h = std::move(h), outcome]() mutable {
        if (!outcome->ran) {
          outcome->error =
              std::make_exception_ptr(std::runtime_error("the blocking pool has no thread for the job"));
        }
        if constexpr (std::is_void_v<R>) {
          std::move(h)(outcome->error);
        } else {
          std::move(h)(outcome->error, std::move(outcome->value));
        }
      });
    };
    post_blocking(k, std::move(work), std::move(resume));
  };
  if constexpr (std::is_void_v<R>) {
    co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), Sig>(
        init, boost::asio::use_awaitable, kind, std::move(f));
  } else {
    auto value = co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), Sig>(
        init, boost::asio::use_awaitable, kind, std::move(f));
    co_return std::move(*value);
  }
}

}  // namespace detail

// Runs f on the blocking pool and resumes the awaiting task with its result
// (or its exception) on the task's own executor.
// A capturing f is built outside the co_await: docs/coroutines.md.
template <class F>
auto spawn_blocking(F f) {
  return detail::spawn_on_pool(BlockingKind::Ordinary, std::move(f));
}
// As spawn_blocking, for work that may hang (see BlockingKind).
template <class F>
auto spawn_may_hang(F f) {
  return detail::spawn_on_pool(BlockingKind::MayHang, std::move(f));
}

// Runs a task to completion from a plain thread. Never call it on a runtime thread.
template <class T>
T block_on(Task<T> task) {
  assert(!on_runtime_thread() && "block_on called on a runtime thread");
  auto future = boost::asio::co_spawn(executor(), std::move(task), boost::asio::use_future);
  return future.get();
}
template <class F>
requires std::is_invocable_v<F&>
auto block_on(F task_fn) {
  assert(!on_runtime_thread() && "block_on called on a runtime thread");
  auto future = boost::asio::co_spawn(executor(), std::move(task_fn), boost::asio::use_future);
  return future.get();
}

// Not for a branch of `||` on a plain executor: the branch that ends first
// cancels this timer from its own thread while another thread may be
// completing it. timeout races a timer safely; a select over sleep() is only
// sound where every branch runs on one strand.
inline Task<void> sleep(Duration d) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

}  // namespace rt
