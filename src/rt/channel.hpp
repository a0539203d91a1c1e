// Bounded multi-sender channel.
//
// Closing rules: the receiver sees "closed" only after the last sender is gone
// and every queued item was taken; dropping (or closing) the receiver makes
// every send fail at once, including sends already waiting for room.
// Senders are copyable and share one count; the receiver is move-only.
//
// recv() under a time-out or a select can lose an item that arrives just as
// the other branch wins. Select loops therefore await ready() (which takes
// nothing) and then take items with try_recv().
#pragma once

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cassert>
#include <chrono>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>

#include "rt/runtime.hpp"
#include "rt/waiter.hpp"

namespace rt {

enum class TrySendError { Full, Closed };
enum class TryRecvError { Empty, Closed };

template <class T>
class Sender;
template <class T>
class Receiver;

namespace detail {

template <class T>
struct ChannelCore {
  explicit ChannelCore(std::size_t cap) : capacity(cap) {}
  std::mutex mutex;
  std::deque<T> queue;
  std::size_t capacity;
  std::size_t senders = 1;
  bool receiver_closed = false;
  WaiterList recv_waiters;
  WaiterList send_waiters;
};

// Awaits w; on cancellation unregisters it and rethrows operation_aborted.
template <class Core>
Task<void> await_waiter(Core& core, WaiterList& list, std::shared_ptr<Waiter> w) {
  boost::system::error_code ec;
  co_await w->async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  if (ec) {
    {
      std::lock_guard lock(core.mutex);
      list.remove(w);
    }
    throw boost::system::system_error(ec);
  }
}

}  // namespace detail

template <class T>
class Sender {
 public:
  Sender(const Sender& other) : core_(other.core_) {
    if (core_) {
      std::lock_guard lock(core_->mutex);
      ++core_->senders;
    }
  }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(Sender other) noexcept {
    std::swap(core_, other.core_);
    return *this;
  }
  ~Sender() { release(); }

  // Waits while the channel is full. Fails with the item when the receiver is gone.
  Task<std::expected<void, T>> send(T item) const {
    for (;;) {
      std::shared_ptr<detail::Waiter> w;
      {
        std::lock_guard lock(core_->mutex);
        auto pushed = push_locked(item);
        if (pushed) co_return std::expected<void, T>{};
        if (pushed.error() == TrySendError::Closed) co_return std::unexpected(std::move(item));
        w = core_->send_waiters.add();
      }
      co_await detail::await_waiter(*core_, core_->send_waiters, w);
    }
  }

  std::expected<void, TrySendError> try_send(T item) const { return offer(item); }

  // As try_send, but the item stays with the caller unless it was queued.
  std::expected<void, TrySendError> offer(T& item) const {
    std::lock_guard lock(core_->mutex);
    return push_locked(item);
  }

  // Completes when the queue has room or the receiver is gone; queues nothing.
  // Cancellable, for select loops.
  Task<void> room() const {
    for (;;) {
      std::shared_ptr<detail::Waiter> w;
      {
        std::lock_guard lock(core_->mutex);
        if (core_->receiver_closed || core_->queue.size() < core_->capacity) co_return;
        w = core_->send_waiters.add();
      }
      co_await detail::await_waiter(*core_, core_->send_waiters, w);
    }
  }

  // For plain threads only; false when the receiver is gone.
  bool send_blocking(T item) const {
    assert(!on_runtime_thread() && "send_blocking called on a runtime thread");
    for (;;) {
      std::shared_ptr<detail::Waiter> w;
      {
        std::lock_guard lock(core_->mutex);
        auto pushed = push_locked(item);
        if (pushed) return true;
        if (pushed.error() == TrySendError::Closed) return false;
        w = core_->send_waiters.add();
      }
      w->wait_blocking();
    }
  }

  // True when the receiver is gone or closed.
  bool is_closed() const {
    std::lock_guard lock(core_->mutex);
    return core_->receiver_closed;
  }

  bool same_channel(const Sender& other) const { return core_ == other.core_; }

 private:
  friend class Receiver<T>;
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t);
  explicit Sender(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}

  // Under the core's lock: queues the item and wakes the receiver, or leaves
  // the item with the caller when the receiver is gone or the queue is full.
  std::expected<void, TrySendError> push_locked(T& item) const {
    if (core_->receiver_closed) return std::unexpected(TrySendError::Closed);
    if (core_->queue.size() >= core_->capacity) return std::unexpected(TrySendError::Full);
    core_->queue.push_back(std::move(item));
    core_->recv_waiters.wake_all();
    return {};
  }

  void release() {
    if (!core_) return;
    std::lock_guard lock(core_->mutex);
    if (--core_->senders == 0) core_->recv_waiters.wake_all();
    // core_ is released after the lock is dropped (by the member destructor).
  }

  std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
class Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close_and_drop();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close_and_drop(); }

  // The next item, or nullopt once every sender is gone and the queue is empty.
  Task<std::optional<T>> recv() {
    for (;;) {
      std::shared_ptr<detail::Waiter> w;
      {
        std::lock_guard lock(core_->mutex);
        if (auto item = take_locked()) co_return item;
        if (core_->senders == 0) co_return std::nullopt;
        w = core_->recv_waiters.add();
      }
      co_await detail::await_waiter(*core_, core_->recv_waiters, w);
    }
  }

  std::expected<T, TryRecvError> try_recv() {
    std::lock_guard lock(core_->mutex);
    if (auto item = take_locked()) return std::move(*item);
    if (core_->senders == 0) return std::unexpected(TryRecvError::Closed);
    return std::unexpected(TryRecvError::Empty);
  }

  // For plain threads only.
  std::optional<T> recv_blocking() {
    auto r = recv_blocking_until(std::chrono::steady_clock::time_point::max());
    if (r) return std::move(*r);
    return std::nullopt;
  }

  // Empty means the deadline passed; Closed as for try_recv.
  std::expected<T, TryRecvError> recv_blocking_until(std::chrono::steady_clock::time_point deadline) {
    assert(!on_runtime_thread() && "recv_blocking called on a runtime thread");
    for (;;) {
      std::shared_ptr<detail::Waiter> w;
      {
        std::lock_guard lock(core_->mutex);
        if (auto item = take_locked()) return std::move(*item);
        if (core_->senders == 0) return std::unexpected(TryRecvError::Closed);
        if (std::chrono::steady_clock::now() >= deadline) return std::unexpected(TryRecvError::Empty);
        w = core_->recv_waiters.add();
      }
      if (!w->wait_blocking_until(deadline)) {
        std::lock_guard lock(core_->mutex);
        core_->recv_waiters.remove(w);
      }
    }
  }
  std::expected<T, TryRecvError> recv_blocking_for(Duration d) {
    return recv_blocking_until(std::chrono::steady_clock::now() + d);
  }

  // Completes when an item is queued or the channel is closed; takes nothing.
  // Cancellable, for select loops.
  Task<void> ready() {
    std::shared_ptr<detail::Waiter> w;
    {
      std::lock_guard lock(core_->mutex);
      if (!core_->queue.empty() || core_->senders == 0) co_return;
      w = core_->recv_waiters.add();
    }
    co_await detail::await_waiter(*core_, core_->recv_waiters, w);
  }

  // Completes when every sender is gone, whether items are still queued or
  // not; takes nothing. Cancellable, for select loops.
  Task<void> abandoned() {
    for (;;) {
      std::shared_ptr<detail::Waiter> w;
      {
        std::lock_guard lock(core_->mutex);
        if (core_->senders == 0) co_return;
        w = core_->recv_waiters.add();
      }
      co_await detail::await_waiter(*core_, core_->recv_waiters, w);
    }
  }

  // Refuses further sends; items already queued can still be taken.
  void close() {
    std::lock_guard lock(core_->mutex);
    core_->receiver_closed = true;
    core_->send_waiters.wake_all();
  }

  std::size_t size() const {
    std::lock_guard lock(core_->mutex);
    return core_->queue.size();
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t);
  explicit Receiver(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}

  std::optional<T> take_locked() {
    if (core_->queue.empty()) return std::nullopt;
    std::optional<T> item(std::move(core_->queue.front()));
    core_->queue.pop_front();
    core_->send_waiters.wake_all();
    return item;
  }

  void close_and_drop() {
    if (!core_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(core_->mutex);
      core_->receiver_closed = true;
      dropped.swap(core_->queue);
      core_->send_waiters.wake_all();
    }
  }

  std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  assert(capacity > 0);
  auto core = std::make_shared<detail::ChannelCore<T>>(capacity);
  return {Sender<T>(core), Receiver<T>(core)};
}

}  // namespace rt
