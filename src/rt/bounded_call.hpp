// A blocking call that may overrun its welcome (a name look-up, a UPnP
// exchange with HTTP time-outs of its own, an X request to a server that
// stopped answering): it runs elsewhere, and the caller stops waiting after a
// limit. A late result is dropped where it is made.
#pragma once

#include <functional>
#include <optional>
#include <thread>

#include "rt/blocking_pool.hpp"
#include "rt/oneshot.hpp"
#include "rt/timeout.hpp"

namespace rt {

namespace detail {

template <class T, class Launch>
Task<std::optional<T>> call_within(std::function<T()> call, Duration limit, Launch launch) {
  auto [tx, rx] = oneshot<T>();
  launch([call = std::move(call), tx = std::move(tx)]() mutable {
    try {
      (void)std::move(tx).send(call());
    } catch (...) {
      // The caller sees no result, as after its limit.
    }
  });
  auto result = co_await timeout(limit, rx.recv());
  if (!result || !*result) co_return std::nullopt;
  co_return std::move(**result);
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
