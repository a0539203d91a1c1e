/*
 * Tests StreamCountersState. take_relayed_bytes reports the sent bytes only when the session was
 * noted as relayed, then clears both the bytes and the relayed flag, so a second take yields zero.
 * begin_session resets the counters but leaves a noted peer connection and a keyframe request set.
 */
#include "media/stream_counters.hpp"

#include <gtest/gtest.h>

namespace tuvra {
namespace {

TEST(StreamCounters, OnlyRelayedSessionsReportTheirBytes) {
  struct Case {
    const char* name;
    bool connected, relayed;
    std::uint64_t sent, reported;
  };
  const Case cases[] = {
      {"never connected", false, false, 5000, 0},
      {"direct", true, false, 5000, 0},
      {"relayed", true, true, 5000, 5000},
  };
  for (const auto& c : cases) {
    StreamCountersState s;
    s.begin_session();
    if (c.connected) s.note_connection_type(c.relayed);
    s.bytes_sent.fetch_add(c.sent);
    EXPECT_EQ(s.take_relayed_bytes(), c.reported) << c.name;
    EXPECT_EQ(s.take_relayed_bytes(), 0u) << c.name << ": a second disconnect found bytes";
    EXPECT_EQ(s.bytes_sent.load(), 0u) << c.name;
    EXPECT_FALSE(s.relayed.load()) << c.name;
  }
}

TEST(StreamCounters, StartResetsCountersButKeepsPendingRequests) {
  StreamCountersState s;
  s.note_connection_type(true);
  s.keyframe_requested.store(true);
  s.target_kbps.store(900);
  s.bytes_sent.store(123);
  // begin_session returns a running session number: on a fresh state the first call gives 1 and
  // the next gives 2.
  EXPECT_EQ(s.begin_session(), 1u);
  EXPECT_EQ(s.begin_session(), 2u);
  EXPECT_EQ(s.bytes_sent.load(), 0u);
  EXPECT_EQ(s.target_kbps.load(), 0u);
  EXPECT_FALSE(s.relayed.load());
  EXPECT_TRUE(s.peer_connected.load()) << "the next loop takes a request left from the last session";
  EXPECT_TRUE(s.keyframe_requested.load());
}

}  // namespace
}  // namespace tuvra
