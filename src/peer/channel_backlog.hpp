// What a data channel holds unread. The stack hands every message over at
// once, however slowly we take them, and holding its thread would stall the
// whole peer without slowing the viewer. So the unread messages have a byte
// bound, per channel and for all channels of a peer together; the channel
// that would pass it is closed by its owner.
//
// Some messages only matter as the newest of a run (a pointer position): one
// of them still unread when the next of its kind arrives directly behind it
// is replaced by that one, so a backlog of them stays one message long. A run
// ends at any other message, which is never replaced, so the order of the
// messages that remain is the order they came in.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <variant>

#include "peer/peer_values.hpp"

namespace tuvra {

// What one channel may hold unread, and all channels of a peer together.
// Each message counts its bytes plus a fixed cost, so that a flood of empty
// messages is bounded too.
inline constexpr std::uint64_t kChannelBacklogLimit = 8u << 20;
inline constexpr std::uint64_t kPeerBacklogLimit = 16u << 20;
inline constexpr std::uint64_t kMessageCost = 64;

// Shared by the channels of one peer: whether the viewer's certificate was
// checked (channels hold their traffic while it is pending and drop it once
// refused), whether the peer has ended (nothing more is delivered), and the
// bytes all of them hold unread.
class ChannelGate {
 public:
  enum class State { Pending, Open, Refused, Ended };
  State state() const { return state_.load(); }
  // Ended is final: nothing opens a peer that has ended.
  void set(State s) {
    State now = state_.load();
    while (now != State::Ended && !state_.compare_exchange_weak(now, s)) {
    }
  }

  // False, taking nothing, when n more bytes would pass the peer's limit.
  bool take_backlog(std::uint64_t n);
  void give_backlog(std::uint64_t n) { backlog_.fetch_sub(n); }

 private:
  std::atomic<State> state_{State::Pending};
  std::atomic<std::uint64_t> backlog_{0};
};

// Tells whether a message is one of those of which only the newest of a run matters.
using LatestOnly = std::function<bool(const ChannelMessage&)>;

// The unread messages of one channel and, once it closed, the close itself.
// Not locked: the channel's owner holds its own lock around every call.
class ChannelBacklog {
 public:
  struct Closed {};
  using Item = std::variant<ChannelMessage, Closed>;

  enum class Added {
    Queued,
    // It took the place of the unread message in front of it.
    Replaced,
    // Dropped: the channel closed, or passed a bound before.
    Dropped,
    // It would pass a bound: it is dropped, and so is every later message.
    PassedChannelLimit,
    PassedPeerLimit,
  };

  explicit ChannelBacklog(std::shared_ptr<ChannelGate> gate) : gate_(std::move(gate)) {}
  ~ChannelBacklog() { clear(); }
  ChannelBacklog(const ChannelBacklog&) = delete;
  ChannelBacklog& operator=(const ChannelBacklog&) = delete;

  // latest_only is asked only while a message of this channel waits unread,
  // so a channel that keeps up never pays for it.
  Added add(ChannelMessage message, const LatestOnly& latest_only);
  // The channel closed: the messages it still holds are never delivered,
  // only the close, after the message being delivered now.
  void close();
  std::optional<Item> take();
  // Drops the unread messages, giving their bytes back to the peer; a close
  // stays.
  void drop_messages();
  // Drops everything, the close too.
  void clear();

  bool empty() const { return items_.empty(); }
  std::uint64_t bytes() const { return bytes_; }
  bool closed() const { return closed_; }

 private:
  struct Unread {
    ChannelMessage message;
    // Asked once a message arrives behind it.
    std::optional<bool> latest_only;
  };
  using Entry = std::variant<Unread, Closed>;

  // Counts n more bytes unread; what passed, when that would pass a bound.
  std::optional<Added> reserve(std::uint64_t n);

  std::shared_ptr<ChannelGate> gate_;
  std::deque<Entry> items_;
  std::uint64_t bytes_ = 0;
  bool closed_ = false;
  bool over_limit_ = false;
};

}  // namespace tuvra
