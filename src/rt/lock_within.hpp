// An AsyncMutex's guard waited for at most a limit.
#pragma once

#include <optional>
#include <utility>

#include "rt/async_mutex.hpp"
#include "rt/timeout.hpp"

namespace rt {

namespace detail {
// A guard that can be default-made, as the time-out's result needs.
template <class T>
Task<std::optional<typename AsyncMutex<T>::Guard>> lock_as_optional(AsyncMutex<T>& mutex) {
  co_return co_await mutex.lock();
}
}  // namespace detail

// The mutex's guard, or nullopt when it was not free within the limit.
template <class T>
Task<std::optional<typename AsyncMutex<T>::Guard>> lock_within(AsyncMutex<T>& mutex, Duration limit) {
  auto locked = co_await timeout(limit, detail::lock_as_optional(mutex));
  if (!locked || !*locked) co_return std::nullopt;
  co_return std::move(**locked);
}

}  // namespace rt
