// A blocking call that may overrun its welcome (a name look-up, a UPnP
// exchange with HTTP time-outs of its own, an X request to a server that
// stopped answering): it runs elsewhere, and the caller stops waiting after a
// limit. A late result is dropped where it is made, never where the caller
// runs.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <variant>

#include "rt/blocking_pool.hpp"
#include "rt/oneshot.hpp"
#include "rt/timeout.hpp"

namespace rt {

namespace detail {

// Where the job leaves its value. Whichever of the two comes second under the
// lock decides: a job that finds its caller gone drops the value on its own
// thread, and a caller whose limit has passed still takes a value that is
// there. So a late value (a controller whose release writes to the helper,
// say) is never destroyed on the caller's thread, a runtime thread.
template <class T>
struct HandOver {
  std::mutex mutex;
  std::optional<T> value;
  bool given_up = false;
};

template <class T, class Launch>
Task<std::optional<T>> call_within(std::function<T()> call, Duration limit, Launch launch) {
  auto hand_over = std::make_shared<HandOver<T>>();
  auto [tx, rx] = oneshot<std::monostate>();
  launch([call = std::move(call), hand_over, tx = std::move(tx)]() mutable {
    std::optional<T> made;
    try {
      made.emplace(call());
    } catch (...) {
      // The caller sees no result, as after its limit.
      return;
    }
    {
      std::lock_guard lock(hand_over->mutex);
      if (!hand_over->given_up) hand_over->value.emplace(std::move(*made));
    }
    (void)std::move(tx).send(std::monostate{});
  });
  (void)co_await timeout(limit, rx.recv());
  std::unique_lock lock(hand_over->mutex);
  hand_over->given_up = true;
  std::optional<T> value = std::move(hand_over->value);
  lock.unlock();
  co_return std::move(value);
}

}  // namespace detail

// On a thread of its own, detached: for calls that are slow by nature.
template <class T>
Task<std::optional<T>> call_detached(std::function<T()> call, Duration limit) {
  auto launch = [](auto job) { std::thread(std::move(job)).detach(); };
  return detail::call_within<T>(std::move(call), limit, launch);
}

// On the blocking pool, as work that may hang: for calls that are quick unless
// something outside hangs. While hung calls hold the pool's share for such
// work, a call waits in the queue, and its caller only until the limit.
template <class T>
Task<std::optional<T>> call_may_hang_within(std::function<T()> call, Duration limit) {
  auto launch = [](auto job) { post_may_hang(std::move(job)); };
  return detail::call_within<T>(std::move(call), limit, launch);
}

}  // namespace rt
