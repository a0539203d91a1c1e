// The asynchronous runtime: one io_context run by max(4, cores) threads for
// tasks, a pool of at most kBlockingPoolCeiling plain threads for blocking
// work, and the task helpers every module uses (spawn, spawn_blocking,
// block_on, sleep, timeout).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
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
#include <variant>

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
// The most threads the blocking pool runs at once. Beyond it, jobs wait in the
// pool's queue for a thread to come free, so a job must never wait for a job
// posted after it.
inline constexpr unsigned kBlockingPoolCeiling = 64;
// Threads of the pool that work which may hang can never hold.
inline constexpr unsigned kBlockingPoolKeptForOrdinary = 16;

// Ordinary blocking work ends by itself (the streaming loop, a password hash,
// a file write). Work that may hang waits on something outside that can stop
// answering: the X server, the screen helper's socket, a GStreamer state
// change. It may hold only kBlockingPoolCeiling - kBlockingPoolKeptForOrdinary
// threads; beyond that it waits in the queue, so callers that must not wait
// for ever bound their wait (tuvra::call_blocking_within).
enum class BlockingKind { Ordinary, MayHang };

// Runs job on a thread of the blocking pool. An idle thread takes it; a new
// thread starts only when every thread is busy and the ceiling allows one.
void post_blocking(std::move_only_function<void()> job);
// As post_blocking, and then runs then (which must not block) on the same
// thread after that thread counts as free again: a task that awaits the job
// and at once posts the next one finds that thread ready for it. When the
// pool has no thread and can make none, job is dropped, the failure logged,
// and then runs in its place.
void post_blocking(std::move_only_function<void()> job, std::move_only_function<void()> then);
void post_may_hang(std::move_only_function<void()> job);
void post_may_hang(std::move_only_function<void()> job, std::move_only_function<void()> then);
void post_blocking(BlockingKind kind, std::move_only_function<void()> job,
                   std::move_only_function<void()> then);

// Logs what a task throws; the name appears in that line.
void log_task_failure(std::string_view name, std::exception_ptr error);

// Starts a detached task. A lambda is kept alive until its coroutine ends.
template <class F>
  requires std::is_invocable_v<F&>
void spawn(F task_fn, std::string name = "task") {
  boost::asio::co_spawn(executor(), std::move(task_fn),
                        [name = std::move(name)](std::exception_ptr e) {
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
// Pass f as a named local (`auto job = [x] {...}; co_await spawn_blocking(std::move(job));`):
// g++ 12 destroys a capturing lambda written inside the co_await expression twice.
// The unit test source_rules keeps the tree free of that form.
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

namespace detail {

// The strand a timeout's task and timer share: the caller's own when it runs
// on one (its socket's work stays there), else a new one over its executor.
Executor race_strand(const Executor& caller);

template <class T>
using Settled = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

template <class T>
Task<std::optional<Settled<T>>> settle(Task<T> task) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(task);
    co_return std::monostate{};
  } else {
    co_return co_await std::move(task);
  }
}

// One task against one timer. Both complete, and the task is cancelled, only
// on one strand, so neither side's cancel can meet the other side's end on a
// second thread. The caller is answered once the task has ended: with its
// result when it ended first, with nullopt when the timer did.
template <class T>
struct TimeoutRace {
  using Answer = std::move_only_function<void(std::exception_ptr, std::optional<T>)>;

  TimeoutRace(Executor s, Duration d, Answer a)
      : strand(std::move(s)), timer(strand, d), answer(std::move(a)) {}

  void start(std::shared_ptr<TimeoutRace> self, Task<std::optional<T>> task) {
    timer.async_wait(boost::asio::bind_executor(strand, [self](boost::system::error_code ec) {
      if (ec || self->task_ended) return;
      self->timed_out = true;
      self->cancel_task.emit(boost::asio::cancellation_type::terminal);
    }));
    auto ended = [self](std::exception_ptr error, std::optional<T> value) {
      self->task_ended = true;
      self->timer.cancel();
      if (self->timed_out) {
        self->answer(nullptr, std::nullopt);
      } else {
        self->answer(error, std::move(value));
      }
      self->answer = nullptr;
    };
    boost::asio::co_spawn(strand, std::move(task),
                          boost::asio::bind_cancellation_slot(
                              cancel_task.slot(), boost::asio::bind_executor(strand, std::move(ended))));
  }

  // A cancelled caller cancels the task; the answer still waits for its end.
  void cancel_from_caller(boost::asio::cancellation_type type) {
    if (!task_ended) cancel_task.emit(type);
  }

  Executor strand;
  boost::asio::steady_timer timer;
  boost::asio::cancellation_signal cancel_task;
  Answer answer;
  bool task_ended = false;
  bool timed_out = false;
};

template <class T>
auto race_timer(Duration d, Task<std::optional<T>> task) {
  auto init = [](auto handler, Duration limit, Task<std::optional<T>> t) {
    auto caller = boost::asio::get_associated_executor(handler, executor());
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    // The caller resumes on its own executor, never inside the race's strand.
    auto answer = [h = std::move(handler), caller](std::exception_ptr error, std::optional<T> value) mutable {
      boost::asio::post(caller, [h = std::move(h), error, value = std::move(value)]() mutable {
        std::move(h)(error, std::move(value));
      });
    };
    auto race = std::make_shared<TimeoutRace<T>>(race_strand(caller), limit, std::move(answer));
    if (slot.is_connected()) {
      slot.assign([weak = std::weak_ptr<TimeoutRace<T>>(race)](boost::asio::cancellation_type type) {
        if (auto r = weak.lock()) {
          boost::asio::post(r->strand, [r, type] { r->cancel_from_caller(type); });
        }
      });
    }
    boost::asio::post(race->strand, [race, t = std::move(t)]() mutable { race->start(race, std::move(t)); });
  };
  return boost::asio::async_initiate<decltype(boost::asio::use_awaitable),
                                     void(std::exception_ptr, std::optional<T>)>(
      init, boost::asio::use_awaitable, d, std::move(task));
}

}  // namespace detail

// Runs task for at most d. The task is cancelled when the time runs out;
// only cancellation-aware waits inside it end early, and timeout returns once
// the task has ended. An exception the task throws before the limit reaches
// the caller. Returns the value, or nullopt on time-out (for void: true when
// it finished).
template <class T>
Task<std::optional<T>> timeout(Duration d, Task<T> task) {
  auto settling = detail::settle(std::move(task));
  co_return co_await detail::race_timer<T>(d, std::move(settling));
}
inline Task<bool> timeout(Duration d, Task<void> task) {
  auto settling = detail::settle(std::move(task));
  auto finished = co_await detail::race_timer<std::monostate>(d, std::move(settling));
  co_return finished.has_value();
}

}  // namespace rt
