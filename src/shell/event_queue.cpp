#include "shell/event_queue.hpp"

#include "log/logger.hpp"

namespace tuvra::shell {

namespace {
constexpr std::string_view kTarget = "tuvra_sharer::shell::events";
}

EventQueue::EventQueue(Wake wake, Deliver deliver, std::size_t hold_limit)
    : wake_(std::move(wake)), deliver_(std::move(deliver)), hold_limit_(hold_limit) {}

void EventQueue::push(std::string name, std::string payload_json) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    inbox_.push_back({std::move(name), std::move(payload_json)});
    if (!wake_pending_) wake_pending_ = wake = true;
  }
  if (wake) wake_();
}

void EventQueue::drain() {
  std::deque<PageEvent> batch;
  {
    std::lock_guard lock(mutex_);
    batch.swap(inbox_);
    wake_pending_ = false;
  }
  for (auto& e : batch) route(std::move(e));
}

void EventQueue::route(PageEvent event) {
  if (listening_.contains(event.name)) {
    deliver_(event);
    return;
  }
  if (given_up_.contains(event.name)) return;
  if (held_.size() >= hold_limit_) {
    TLOG_WARN(kTarget, "page not listening yet: dropped held event {}", held_.front().name);
    held_.pop_front();
    ++dropped_;
  }
  held_.push_back(std::move(event));
}

void EventQueue::listen(const std::string& name) {
  // Whatever was pushed before this call is older than the listener: sort it
  // first, so that the name's events leave in their order.
  drain();
  listening_.insert(name);
  given_up_.erase(name);
  std::deque<PageEvent> keep;
  for (auto& e : held_) {
    if (e.name == name) {
      deliver_(e);
    } else {
      keep.push_back(std::move(e));
    }
  }
  held_.swap(keep);
}

void EventQueue::unlisten(const std::string& name) {
  drain();
  if (listening_.erase(name) > 0) given_up_.insert(name);
}

void EventQueue::page_reset() {
  // Events not yet drained were never shown to the old page: the new one gets them.
  listening_.clear();
  given_up_.clear();
}

}  // namespace tuvra::shell
