// Capture starts that a test stands in for: each keeps its frame sender, so
// a streaming loop runs until its session drops the capture, and the test
// sees whether every capture was dropped. With `fail` set, starts fail with
// that text.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "media/capture.hpp"
#include "rt/channel.hpp"

namespace tuvra::test {

struct Captures {
  std::mutex mutex;
  std::vector<std::uint32_t> started;
  std::vector<rt::Sender<CapturedFrame>> senders;
  std::optional<std::string> fail;
  std::uint32_t width = 64, height = 48;
  // Where each monitor lies on the screen; others lie at (0, 0).
  std::map<std::uint32_t, std::pair<std::int32_t, std::int32_t>> origins;

  bool all_dropped() {
    std::lock_guard lock(mutex);
    for (auto& s : senders) {
      if (!s.is_closed()) return false;
    }
    return true;
  }
};

inline std::function<rt::Task<std::expected<ScreenCapturer, std::string>>(std::uint32_t)> stand_in_capture(
    std::shared_ptr<Captures> c) {
  return [c](std::uint32_t id) -> rt::Task<std::expected<ScreenCapturer, std::string>> {
    std::lock_guard lock(c->mutex);
    c->started.push_back(id);
    if (c->fail) co_return std::unexpected(*c->fail);
    auto [tx, rx] = rt::channel<CapturedFrame>(4);
    c->senders.push_back(std::move(tx));
    auto origin = c->origins.contains(id) ? c->origins.at(id) : std::pair<std::int32_t, std::int32_t>{0, 0};
    co_return ScreenCapturer{std::move(rx), {}, c->width, c->height, origin.first, origin.second};
  };
}

}  // namespace tuvra::test
