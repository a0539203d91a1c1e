// FIFO mutex over a value. Its guard may be held across awaits; plain
// threads take it with lock_blocking(). Ownership passes directly to the
// longest waiter, so waiters are served in arrival order.
#pragma once

#include <boost/asio/redirect_error.hpp>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "rt/runtime.hpp"
#include "rt/waiter.hpp"

namespace rt {

template <class T>
class AsyncMutex {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        unlock();
        mutex_ = std::exchange(other.mutex_, nullptr);
      }
      return *this;
    }
    ~Guard() { unlock(); }
    T& operator*() const { return mutex_->value_; }
    T* operator->() const { return &mutex_->value_; }
    void unlock() {
      if (mutex_) std::exchange(mutex_, nullptr)->release();
    }

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* m) : mutex_(m) {}
    AsyncMutex* mutex_;
  };

  AsyncMutex() = default;
  explicit AsyncMutex(T value) : value_(std::move(value)) {}
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  Task<Guard> lock() {
    std::shared_ptr<detail::Waiter> w;
    {
      std::lock_guard lock(mutex_);
      if (!locked_ && waiters_.empty()) {
        locked_ = true;
        co_return Guard(this);
      }
      w = detail::Waiter::make();
      waiters_.push_back(w);
    }
    boost::system::error_code ec;
    co_await w->async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (ec) {
      std::lock_guard lock(mutex_);
      std::erase(waiters_, w);
      throw boost::system::system_error(ec);
    }
    co_return Guard(this);
  }

  // For plain threads only.
  Guard lock_blocking() {
    assert(!on_runtime_thread() && "lock_blocking called on a runtime thread");
    std::shared_ptr<detail::Waiter> w;
    {
      std::lock_guard lock(mutex_);
      if (!locked_ && waiters_.empty()) {
        locked_ = true;
        return Guard(this);
      }
      w = detail::Waiter::make();
      waiters_.push_back(w);
    }
    w->wait_blocking();
    return Guard(this);
  }

  std::optional<Guard> try_lock() {
    std::lock_guard lock(mutex_);
    if (locked_ || !waiters_.empty()) return std::nullopt;
    locked_ = true;
    return Guard(this);
  }

  // How many wait for the lock now: for tests that must know a task reached it.
  std::size_t waiting() const {
    std::lock_guard lock(mutex_);
    return waiters_.size();
  }

 private:
  void release() {
    std::lock_guard lock(mutex_);
    while (!waiters_.empty()) {
      auto w = std::move(waiters_.front());
      waiters_.pop_front();
      if (w->wake()) return;  // ownership passed on; still locked
    }
    locked_ = false;
  }

  mutable std::mutex mutex_;
  bool locked_ = false;
  std::deque<std::shared_ptr<detail::Waiter>> waiters_;
  T value_{};
};

}  // namespace rt
