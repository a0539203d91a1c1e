// One value, sent at most once. The receiver learns when the sender is
// dropped without sending; the sender learns when the receiver is gone.
#pragma once

#include <expected>
#include <memory>
#include <mutex>
#include <optional>

#include "rt/channel.hpp"

namespace rt {

template <class T>
class OneshotReceiver;

namespace detail {
// State shared by both ends and guarded by mutex: value holds a sent but not yet taken item, the
// two flags record which end is gone, and waiters holds the receiver's suspended calls.
template <class T>
struct OneshotCore {
  std::mutex mutex;
  std::optional<T> value;
  bool sender_gone = false;
  bool receiver_gone = false;
  WaiterList waiters;
};
}  // namespace detail

template <class T>
class OneshotSender {
 public:
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& other) noexcept {
    if (this != &other) {
      release();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  ~OneshotSender() { release(); }

  // Consumes the sender; fails with the value when the receiver is gone.
  std::expected<void, T> send(T value) && {
    // Moving core_ out empties this sender, so its later release does nothing; the local pointer
    // keeps the core alive until after the lock is dropped.
    auto core = std::move(core_);
    std::lock_guard lock(core->mutex);
    core->sender_gone = true;
    // The sender counts as gone even on this failure; the value is handed back without being
    // stored.
    if (core->receiver_gone) return std::unexpected(std::move(value));
    core->value.emplace(std::move(value));
    core->waiters.wake_all();
    return {};
  }

  bool is_closed() const {
    std::lock_guard lock(core_->mutex);
    return core_->receiver_gone;
  }

  // Identity: true when this sender belongs to that receiver.
  bool pairs_with(const OneshotReceiver<T>& receiver) const { return core_ && core_ == receiver.core_; }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
  explicit OneshotSender(std::shared_ptr<detail::OneshotCore<T>> core) : core_(std::move(core)) {}
  // Dropped without sending: waking the receiver lets a waiting recv see sender_gone and return
  // nullopt.
  void release() {
    if (!core_) return;
    std::lock_guard lock(core_->mutex);
    core_->sender_gone = true;
    core_->waiters.wake_all();
  }
  std::shared_ptr<detail::OneshotCore<T>> core_;
};

template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& other) noexcept {
    if (this != &other) {
      release();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  ~OneshotReceiver() { release(); }

  // The value, or nullopt when the sender was dropped without sending.
  Task<std::optional<T>> recv() {
    for (;;) {
      std::shared_ptr<detail::Waiter> w;
      {
        std::lock_guard lock(core_->mutex);
        // The value is checked before sender_gone because send sets both; after send(5), recv
        // returns 5, not nullopt.
        if (core_->value) co_return take_locked();
        if (core_->sender_gone) co_return std::nullopt;
        w = core_->waiters.add();
      }
      // On cancellation the waiter is removed and operation_aborted is thrown; a value sent later
      // stays for the next call.
      co_await detail::await_waiter(*core_, core_->waiters, w);
    }
  }

  std::expected<T, TryRecvError> try_recv() {
    std::lock_guard lock(core_->mutex);
    // Taking resets the value, so after send(5) the first try_recv gives 5 and the next gives
    // Closed.
    if (core_->value) return *take_locked();
    return std::unexpected(core_->sender_gone ? TryRecvError::Closed : TryRecvError::Empty);
  }

  std::optional<T> recv_blocking() {
    assert(!on_runtime_thread() && "recv_blocking called on a runtime thread");
    for (;;) {
      std::shared_ptr<detail::Waiter> w;
      {
        std::lock_guard lock(core_->mutex);
        if (core_->value) return take_locked();
        if (core_->sender_gone) return std::nullopt;
        w = core_->waiters.add();
      }
      // Woken by send or by the sender's release, then rechecks both conditions under the lock.
      w->wait_blocking();
    }
  }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
  friend class OneshotSender<T>;
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotCore<T>> core) : core_(std::move(core)) {}
  std::optional<T> take_locked() {
    std::optional<T> v = std::move(core_->value);
    core_->value.reset();
    return v;
  }
  void release() {
    if (!core_) return;
    // Declared before the lock, so an unclaimed value is destroyed only after the lock is
    // released.
    std::optional<T> dropped;
    std::lock_guard lock(core_->mutex);
    // Later sends now fail and hand their value back.
    core_->receiver_gone = true;
    dropped = std::move(core_->value);
  }
  std::shared_ptr<detail::OneshotCore<T>> core_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto core = std::make_shared<detail::OneshotCore<T>>();
  return {OneshotSender<T>(core), OneshotReceiver<T>(core)};
}

}  // namespace rt
