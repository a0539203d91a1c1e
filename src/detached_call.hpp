// A blocking call that may overrun its welcome (a name look-up, a UPnP
// exchange with HTTP time-outs of its own): it runs on a thread of its own,
// and the caller stops waiting after a limit. A late result goes nowhere.
#pragma once

#include <functional>
#include <optional>
#include <thread>

#include "rt/oneshot.hpp"

namespace tuvra {

template <class T>
rt::Task<std::optional<T>> call_detached(std::function<T()> call, rt::Duration limit) {
  auto [tx, rx] = rt::oneshot<T>();
  std::thread([call = std::move(call), tx = std::move(tx)]() mutable {
    try {
      (void)std::move(tx).send(call());
    } catch (...) {
      // The caller sees no result, as after its limit.
    }
  }).detach();
  auto result = co_await rt::timeout(limit, rx.recv());
  if (!result || !*result) co_return std::nullopt;
  co_return std::move(**result);
}

}  // namespace tuvra
