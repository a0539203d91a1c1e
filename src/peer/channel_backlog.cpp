/*
 * Keeps one channel's unread messages in a deque of Unread entries, ending after a close in one
 * Closed entry. Each message's cost is counted twice: in this channel's bytes_ and, through
 * ChannelGate, in an atomic count shared by the peer. add reserves the cost before queuing, or
 * only the growth when it overwrites a latest-only message; take, drop_messages and clear give
 * costs back. Once a bound is passed, over_limit_ stays set and every later add drops its message.
 */
#include "peer/channel_backlog.hpp"

namespace tuvra {
namespace {

// An empty message still costs 64, so 1000 empty messages count 64000 bytes.
std::uint64_t cost_of(const ChannelMessage& message) { return message.bytes.size() + kMessageCost; }

}  // namespace

bool ChannelGate::take_backlog(std::uint64_t n) {
  std::uint64_t held = backlog_.load();
  do {
    // The exchange reloads held when it fails, so the limit is checked again against the value
    // another channel just stored.
    if (held + n > kPeerBacklogLimit) return false;
  } while (!backlog_.compare_exchange_weak(held, held + n));
  return true;
}

std::optional<ChannelBacklog::Added> ChannelBacklog::reserve(std::uint64_t n) {
  if (bytes_ + n > kChannelBacklogLimit) {
    over_limit_ = true;
    return Added::PassedChannelLimit;
  }
  if (!gate_->take_backlog(n)) {
    over_limit_ = true;
    return Added::PassedPeerLimit;
  }
  bytes_ += n;
  return std::nullopt;
}

ChannelBacklog::Added ChannelBacklog::add(ChannelMessage message, const LatestOnly& latest_only) {
  if (closed_ || over_limit_) return Added::Dropped;
  const std::uint64_t cost = cost_of(message);
  std::optional<bool> newest_only;
  Unread* last = items_.empty() ? nullptr : std::get_if<Unread>(&items_.back());
  if (last && latest_only) {
    // The verdict on the back message is cached in its entry, so each message is asked at most
    // once as the one in front.
    if (!last->latest_only) last->latest_only = latest_only(last->message);
    if (*last->latest_only) newest_only = latest_only(message);
  }
  if (newest_only == true) {
    // Only what it adds to the message it replaces counts against the bounds.
    const std::uint64_t old = cost_of(last->message);
    if (cost > old) {
      if (auto passed = reserve(cost - old)) return *passed;
    } else {
      // A smaller replacement hands its saving back to both counts at once.
      bytes_ -= old - cost;
      gate_->give_backlog(old - cost);
    }
    last->message = std::move(message);
    return Added::Replaced;
  }
  if (auto passed = reserve(cost)) return *passed;
  // newest_only is nullopt here unless the message in front was latest-only, so the verdict is
  // asked later.
  items_.push_back(Unread{std::move(message), newest_only});
  return Added::Queued;
}

void ChannelBacklog::close() {
  if (closed_) return;
  closed_ = true;
  drop_messages();
  items_.emplace_back(Closed{});
}

std::optional<ChannelBacklog::Item> ChannelBacklog::take() {
  if (items_.empty()) return std::nullopt;
  auto* unread = std::get_if<Unread>(&items_.front());
  if (!unread) {
    items_.pop_front();
    return Item{Closed{}};
  }
  ChannelMessage message = std::move(unread->message);
  items_.pop_front();
  const std::uint64_t cost = cost_of(message);
  bytes_ -= cost;
  gate_->give_backlog(cost);
  return Item{std::move(message)};
}

void ChannelBacklog::drop_messages() {
  std::erase_if(items_, [](const Entry& e) { return std::holds_alternative<Unread>(e); });
  gate_->give_backlog(bytes_);
  bytes_ = 0;
}

void ChannelBacklog::clear() {
  drop_messages();
  items_.clear();
}

}  // namespace tuvra
