// A suspended party that another thread wakes: a coroutine through an Asio
// completion handler, or a plain thread through a condition variable.
// The first of wake() and a cancellation wins; later ones do nothing.
#pragma once

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "rt/runtime.hpp"

namespace rt::detail {

class Waiter {
 public:
  // True when this call woke the waiter.
  bool wake(bool cancelled = false) {
    std::move_only_function<void(boost::system::error_code)> resume;
    {
      std::lock_guard lock(mutex_);
      if (done_) return false;
      done_ = true;
      cancelled_ = cancelled;
      resume = std::move(resume_);
    }
    cv_.notify_all();
    if (resume) resume(result());
    return true;
  }

  bool woken() const {
    std::lock_guard lock(mutex_);
    return done_ && !cancelled_;
  }

  void wait_blocking() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return done_; });
  }

  // False on time-out; the waiter then counts as cancelled unless woken meanwhile.
  bool wait_blocking_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    if (deadline == std::chrono::steady_clock::time_point::max()) {
      cv_.wait(lock, [&] { return done_; });
      return !cancelled_;
    }
    if (cv_.wait_until(lock, deadline, [&] { return done_; })) return !cancelled_;
    done_ = true;
    cancelled_ = true;
    return false;
  }

  // Completes with operation_aborted when cancelled through the handler's slot.
  template <class Token>
  auto async_wait(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [this](auto handler) {
          auto slot = boost::asio::get_associated_cancellation_slot(handler);
          auto ex = boost::asio::get_associated_executor(handler, rt::executor());
          if (slot.is_connected()) {
            slot.assign([self = self_.lock()](boost::asio::cancellation_type) {
              if (self) self->wake(true);
            });
          }
          arm([h = std::move(handler), ex](boost::system::error_code ec) mutable {
            boost::asio::post(ex, [h = std::move(h), ec]() mutable { std::move(h)(ec); });
          });
        },
        token);
  }

  static std::shared_ptr<Waiter> make() {
    auto w = std::shared_ptr<Waiter>(new Waiter);
    w->self_ = w;
    return w;
  }

 private:
  Waiter() = default;

  boost::system::error_code result() const {
    return cancelled_ ? boost::asio::error::operation_aborted : boost::system::error_code{};
  }

  void arm(std::move_only_function<void(boost::system::error_code)> resume) {
    std::unique_lock lock(mutex_);
    if (done_) {
      lock.unlock();
      resume(result());
      return;
    }
    resume_ = std::move(resume);
  }

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  bool cancelled_ = false;
  std::move_only_function<void(boost::system::error_code)> resume_;
  std::weak_ptr<Waiter> self_;
};

// Waiters registered under the owner's lock; woken all at once on a change.
class WaiterList {
 public:
  std::shared_ptr<Waiter> add() {
    auto w = Waiter::make();
    list_.push_back(w);
    return w;
  }
  void remove(const std::shared_ptr<Waiter>& w) { std::erase(list_, w); }
  // Called under the owner's lock; the woken handlers are posted, never run inline
  // for coroutines, and blocked threads re-take the owner's lock after waking.
  void wake_all() {
    auto woken = std::move(list_);
    list_.clear();
    for (auto& w : woken) w->wake();
  }
  bool empty() const { return list_.empty(); }

 private:
  std::vector<std::shared_ptr<Waiter>> list_;
};

}  // namespace rt::detail
