// What a data channel holds unread: a run of positions keeps only its newest,
// every other message keeps its place, a close drops what is unread, and the
// byte bounds hold per channel and per peer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "peer/channel_backlog.hpp"

namespace tuvra {
namespace {

// Every test message has the leading flag set to true and carries the text's bytes as its body.
ChannelMessage message(const std::string& text) { return {true, {text.begin(), text.end()}}; }

// Messages whose text starts with "m" are positions.
bool is_position(const ChannelMessage& m) { return !m.bytes.empty() && m.bytes.front() == 'm'; }

// Turns a take() result into text: "nothing" for an empty backlog, "closed" for the close marker,
// otherwise the message body.
std::string taken(ChannelBacklog& backlog) {
  auto item = backlog.take();
  if (!item) return "nothing";
  if (std::holds_alternative<ChannelBacklog::Closed>(*item)) return "closed";
  const auto& bytes = std::get<ChannelMessage>(*item).bytes;
  return {bytes.begin(), bytes.end()};
}

struct Case {
  const char* what;
  // A message's text, "<" to take one (as the drain does) or "close".
  std::vector<std::string> steps;
  std::vector<std::string> delivered;
};

// In the third case, m1 has already been taken, so m2 starts a new run and is replaced by m3. In
// the fourth case, adds after the close are never delivered.
TEST(ChannelBacklog, PositionsKeepTheirNewestAndEveryOtherMessageItsPlace) {
  const Case cases[] = {
      {"a run of positions keeps its newest", {"m1", "m2", "m3"}, {"m3"}},
      {"other messages end runs and are never replaced",
       {"m1", "x1", "m2", "m3", "x2", "x3", "m4"},
       {"m1", "x1", "m3", "x2", "x3", "m4"}},
      {"the message in delivery is not replaced", {"m1", "<", "m2", "m3"}, {"m1", "m3"}},
      {"a close drops the unread messages, not the one in delivery",
       {"m1", "<", "x1", "m2", "close", "m3", "x2"},
       {"m1", "closed"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto gate = std::make_shared<ChannelGate>();
    std::vector<std::string> delivered;
    {
      ChannelBacklog backlog(gate);
      for (const auto& step : c.steps) {
        if (step == "<") {
          delivered.push_back(taken(backlog));
        } else if (step == "close") {
          backlog.close();
        } else {
          backlog.add(message(step), is_position);
        }
      }
      while (!backlog.empty()) delivered.push_back(taken(backlog));
    }
    EXPECT_EQ(delivered, c.delivered);
    EXPECT_TRUE(gate->take_backlog(kPeerBacklogLimit)) << "bytes were not given back to the peer";
  }
}

TEST(ChannelBacklog, AFloodOfPositionsStaysWithinTheBoundThatAFloodOfOthersPasses) {
  auto gate = std::make_shared<ChannelGate>();
  ChannelBacklog backlog(gate);
  backlog.add(message("x first"), is_position);
  const std::string position = "m" + std::string(99, '0');
  // 200,000 positions of 100 bytes would pass any bound if they all stayed. Each new one replaces
  // the last unread one, so only a single position is ever held.
  for (int i = 0; i < 200'000; ++i) {
    ASSERT_NE(backlog.add(message(position), is_position), ChannelBacklog::Added::PassedChannelLimit) << i;
  }
  EXPECT_EQ(taken(backlog), "x first");
  EXPECT_EQ(taken(backlog), position);
  EXPECT_TRUE(backlog.empty());

  const std::string other = "x" + std::string(1023, '0');
  ChannelBacklog::Added added = ChannelBacklog::Added::Queued;
  int queued = 0;
  while ((added = backlog.add(message(other), is_position)) == ChannelBacklog::Added::Queued) ++queued;
  EXPECT_EQ(added, ChannelBacklog::Added::PassedChannelLimit);
  // Each message costs its size plus kMessageCost. The count of queued 1024-byte messages is the
  // channel limit divided by that per-message cost, and the next add reports the limit being
  // passed.
  EXPECT_EQ(queued, int(kChannelBacklogLimit / (other.size() + kMessageCost)));
  EXPECT_EQ(backlog.add(message("m after"), is_position), ChannelBacklog::Added::Dropped)
      << "a channel past its bound takes nothing more";
}

TEST(ChannelBacklog, ThePeersBoundIsSharedAndBytesComeBackWhenTakenReplacedOrDropped) {
  auto gate = std::make_shared<ChannelGate>();
  ChannelBacklog first(gate), second(gate), third(gate);
  const std::string other = "x" + std::string(1023, '0');
  auto fill = [&](ChannelBacklog& backlog) {
    ChannelBacklog::Added added;
    while ((added = backlog.add(message(other), is_position)) == ChannelBacklog::Added::Queued) {
    }
    return added;
  };
  // Two full channels use up the peer's shared bound, so the third channel's very first add
  // reports the peer limit.
  EXPECT_EQ(fill(first), ChannelBacklog::Added::PassedChannelLimit);
  EXPECT_EQ(fill(second), ChannelBacklog::Added::PassedChannelLimit);
  EXPECT_EQ(third.add(message(other), is_position), ChannelBacklog::Added::PassedPeerLimit);

  // A position replaced by a longer one costs only the difference, by a
  // shorter one gives it back.
  ChannelBacklog fourth(gate);
  // Dropping the first channel's messages gives their bytes back to the gate, leaving room for the
  // fourth channel.
  first.drop_messages();
  fourth.add(message("x"), is_position);
  fourth.add(message("m1"), is_position);
  // This 4097-byte position replaces "m1" and is charged only the size difference. "m3" then
  // replaces it and gives most of that back.
  fourth.add(message("m" + std::string(4096, '2')), is_position);
  fourth.add(message("m3"), is_position);
  EXPECT_EQ(taken(fourth), "x");
  // Clearing the second channel frees enough of the peer bound for the fifth channel to fill up to
  // its own channel limit.
  second.clear();
  ChannelBacklog fifth(gate);
  EXPECT_EQ(fill(fifth), ChannelBacklog::Added::PassedChannelLimit)
      << "the peer has room for a channel again";
  fifth.clear();
  // Taking "m3", the last message held, returns the final bytes, so the gate should hold the full
  // peer limit again.
  EXPECT_EQ(taken(fourth), "m3");
  EXPECT_TRUE(gate->take_backlog(kPeerBacklogLimit)) << "bytes were not given back to the peer";
}

}  // namespace
}  // namespace tuvra
