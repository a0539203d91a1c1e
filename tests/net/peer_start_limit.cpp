// ctest-timeout: 300
// A peer against a stack that stops answering, and a peer's end: a change to
// playing that never returns fails the start at its limit without holding the
// next start, and a closed peer relays none of its late candidates. Inside a
// network namespace of this test that has only "lo".
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "peer/webrtc_peer.hpp"
#include "support/browser_offer.hpp"
#include "support/door.hpp"
#include "support/netns_environment.hpp"
#include "support/patience.hpp"
#include "support/viewer_link.hpp"

namespace tuvra {
namespace {

using namespace std::chrono_literals;

TEST(PeerStartLimit, AChangeToPlayingThatNeverReturnsFailsTheStartAtItsLimitAndTheNextStartWorks) {
  auto door = std::make_shared<test::Door>();
  PeerOptions hung = test::loopback_peer_options();
  hung.timings.start_limit = 200ms;
  hung.before_playing = [door] { door->wait_here(); };

  auto first = std::async(std::launch::async, [&] { return rt::block_on(WebRtcPeer::create({}, hung)); });
  // Declared after the start, so that it is let through before its future waits for it.
  test::HeldDoor held{door};
  ASSERT_EQ(first.wait_for(test::kPatience), std::future_status::ready)
      << "a start whose pipeline never plays got no answer";
  auto failed = first.get();
  EXPECT_EQ(door->arrived(), 1);
  ASSERT_FALSE(failed) << "a start whose pipeline never played succeeded";
  EXPECT_EQ(failed.error(), "the WebRTC pipeline did not start within 200 ms");

  // The hung change still holds its thread; the next peer starts and answers.
  auto next = rt::block_on(WebRtcPeer::create({}, test::loopback_peer_options()));
  ASSERT_TRUE(next) << next.error();
  auto answer = rt::block_on((*next)->set_remote_offer(test::kBrowserOffer));
  EXPECT_TRUE(answer) << answer.error();
  auto closed = rt::block_on((*next)->close());
  EXPECT_TRUE(closed) << closed.error();
}

// The relay of the peer's first candidate is held until the peer is closed.
// A public address makes the stack's host candidate two for the viewer (the
// host one and its server-reflexive twin), so the second is relayed after
// the close in the same turn, whatever the stack gathers later.
TEST(PeerLateCandidates, AClosedPeerRelaysNoneOfItsCandidates) {
  struct Relayed {
    std::mutex mutex;
    std::vector<json::Json> payloads;
  };
  auto relayed = std::make_shared<Relayed>();
  test::HeldDoor door;

  PeerOptions options = test::loopback_peer_options();
  options.public_address = []() -> rt::Task<std::optional<IpAddress>> {
    co_return IpAddress::v4_of(203, 0, 113, 7);
  };
  PeerCallbacks callbacks;
  callbacks.on_local_candidate = [relayed, door = door.shared()](json::Json payload) {
    bool first;
    {
      std::lock_guard lock(relayed->mutex);
      relayed->payloads.push_back(std::move(payload));
      first = relayed->payloads.size() == 1;
    }
    if (first) door->wait_here();
  };
  auto created = rt::block_on(WebRtcPeer::create({}, std::move(options), std::move(callbacks)));
  ASSERT_TRUE(created) << created.error();
  auto peer = *created;

  auto answer = rt::block_on(peer->set_remote_offer(test::kBrowserOffer));
  ASSERT_TRUE(answer) << answer.error();
  ASSERT_TRUE(test::eventually([&] { return door->arrived() > 0; })) << "the peer relayed no candidate";
  auto closed = rt::block_on(peer->close());
  EXPECT_TRUE(closed) << closed.error();
  door->open();

  // Once the peer's state is gone, every relay it had queued has run: the
  // handler, which holds `relayed`, goes with it.
  std::weak_ptr<WebRtcPeer> gone = peer;
  peer.reset();
  created->reset();
  ASSERT_TRUE(gone.expired());
  ASSERT_TRUE(test::eventually([&] { return relayed.use_count() == 1; })) << "the peer's state stayed";

  std::lock_guard lock(relayed->mutex);
  ASSERT_EQ(relayed->payloads.size(), 1u) << "a closed peer relayed " << relayed->payloads.back().dump();
  EXPECT_NE(relayed->payloads[0].dump().find("typ host"), std::string::npos) << relayed->payloads[0].dump();
}

}  // namespace
}  // namespace tuvra
