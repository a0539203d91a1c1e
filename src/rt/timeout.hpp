// A task bounded in time: rt::timeout runs a task for at most a limit and
// answers once the task has ended.
#pragma once

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "rt/runtime.hpp"

namespace rt {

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
