// ctest-timeout: 300
// The peer's side of the offer and answer, without a browser: many fresh
// peers answering a browser's offer, offers that fail and offers that follow,
// and remote candidates before and after an offer is applied. Inside a
// network namespace of this test that has only "lo".
#include <arpa/inet.h>
#include <gst/gst.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "peer/webrtc_peer.hpp"
#include "support/browser_offer.hpp"
#include "support/loopback_peer.hpp"
#include "support/netns_environment.hpp"
#include "support/patience.hpp"

namespace tuvra {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<WebRtcPeer> new_peer(PeerOptions o = test::loopback_peer_options()) {
  auto created = rt::block_on(WebRtcPeer::create({}, std::move(o)));
  EXPECT_TRUE(created) << created.error();
  return created ? *created : nullptr;
}

// The lines of the answer's first video section.
std::vector<std::string> video_section(const std::string& sdp) {
  std::vector<std::string> lines;
  bool in_video = false;
  std::size_t pos = 0;
  while (pos < sdp.size()) {
    std::size_t end = sdp.find("\r\n", pos);
    if (end == std::string::npos) end = sdp.size();
    std::string line = sdp.substr(pos, end - pos);
    pos = end + 2;
    if (line.starts_with("m=")) {
      if (in_video) break;
      in_video = line.starts_with("m=video");
    }
    if (in_video) lines.push_back(line);
  }
  return lines;
}

bool has_line(const std::vector<std::string>& lines, std::string_view prefix) {
  for (const auto& l : lines) {
    if (l.starts_with(prefix)) return true;
  }
  return false;
}

// What a viewer needs to receive our video: a sending section with an SSRC.
std::optional<std::string> video_defect(const std::string& answer) {
  auto video = video_section(answer);
  if (video.empty()) return "no video section";
  if (!has_line(video, "a=sendonly")) return "video not sendonly";
  if (!has_line(video, "a=ssrc:")) return "video without SSRC";
  return std::nullopt;
}

std::string with_vp8_payload_type(std::string offer, int pt) {
  auto replace_all = [&](const std::string& from, const std::string& to) {
    for (auto at = offer.find(from); at != std::string::npos; at = offer.find(from, at + to.size()))
      offer.replace(at, from.size(), to);
  };
  const std::string to = std::to_string(pt);
  replace_all("SAVPF 96", "SAVPF " + to);
  replace_all("a=rtpmap:96 ", "a=rtpmap:" + to + " ");
  replace_all("a=rtcp-fb:96 ", "a=rtcp-fb:" + to + " ");
  return offer;
}

int rounds_from_env(int fallback) {
  const char* text = std::getenv("TUVRA_OFFER_ROUNDS");
  return text ? std::atoi(text) : fallback;
}

struct Defects {
  int count = 0;
  std::string first;  // the first one, with its answer
};

// Fresh peers, one after the other, each answering the browser's offer and
// closed again: how many answers would send no video.
Defects answers_without_video(int rounds) {
  Defects defects;
  for (int i = 0; i < rounds; ++i) {
    auto peer = new_peer();
    if (!peer) {
      ADD_FAILURE() << "no peer in round " << i;
      return defects;
    }
    auto answer = rt::block_on(peer->set_remote_offer(test::kBrowserOffer));
    // A refused answer is the same fault, caught by the peer itself.
    auto defect = answer ? video_defect(*answer) : std::optional<std::string>("refused: " + answer.error());
    if (defect && defects.count++ == 0) defects.first = *defect + (answer ? ":\n" + *answer : std::string());
    if (!rt::block_on(peer->close())) {
      ADD_FAILURE() << "the peer of round " << i << " did not close";
      return defects;
    }
  }
  return defects;
}

TEST(PeerOffers, EveryFreshPeerAnswersWithSendingVideo) {
  const int rounds = rounds_from_env(40);
  const Defects defects = answers_without_video(rounds);
  std::printf("[offers] %d of %d answers without sending video\n", defects.count, rounds);
  EXPECT_EQ(defects.count, 0) << "first one: " << defects.first;
}

// A browser offer the stack refuses to apply: its media have no ICE
// credentials, which the offer's outline does not show.
std::string offer_without_ice_credentials() {
  std::string offer = test::kBrowserOffer;
  for (auto at = offer.find("a=ice-ufrag:"); at != std::string::npos; at = offer.find("a=ice-ufrag:"))
    offer.erase(at, offer.find("\r\n", at) + 2 - at);
  return offer;
}

IceCandidateInit host_candidate(std::uint16_t port, std::optional<std::uint16_t> mline = 0) {
  return IceCandidateInit{"candidate:1 1 udp 2122260223 127.0.0.1 " + std::to_string(port) + " typ host",
                          std::nullopt, mline, std::nullopt};
}

// Holds back every source's streaming thread at its first log line, as a
// loaded machine holds back a thread that has just been started: the video
// source then passes its caps on only after the answer has been made.
class SlowSourceThreads {
 public:
  SlowSourceThreads() {
    gst_debug_set_threshold_for_name("basesrc", GST_LEVEL_LOG);
    gst_debug_set_threshold_for_name("appsrc", GST_LEVEL_LOG);
    gst_debug_remove_log_function(gst_debug_log_default);
    gst_debug_add_log_function(&SlowSourceThreads::hold, nullptr, nullptr);
  }
  ~SlowSourceThreads() {
    gst_debug_remove_log_function(&SlowSourceThreads::hold);
    gst_debug_add_log_function(gst_debug_log_default, nullptr, nullptr);
    gst_debug_set_threshold_for_name("basesrc", GST_LEVEL_NONE);
    gst_debug_set_threshold_for_name("appsrc", GST_LEVEL_NONE);
  }

 private:
  static void hold(GstDebugCategory*, GstDebugLevel, const gchar*, const gchar*, gint, GObject*,
                   GstDebugMessage*, gpointer) {
    thread_local bool held = false;
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    if (held || !std::string_view(name).starts_with("appsrc")) return;
    held = true;
    // A slow start of the thread, not a wait for anything.
    std::this_thread::sleep_for(300ms);
  }
};

TEST(PeerOffers, TheAnswerSendsVideoWhenTheSourceThreadRunsLate) {
  ASSERT_TRUE(new_peer()) << "GStreamer is initialised by the first peer";
  SlowSourceThreads slow;
  const Defects defects = answers_without_video(8);
  EXPECT_EQ(defects.count, 0) << "first one: " << defects.first;
}

TEST(PeerOffers, AFailedOfferCountsForNothingAndTheNextOneIsLinkedAfresh) {
  auto peer = new_peer();
  ASSERT_TRUE(peer);
  auto refused = rt::block_on(peer->set_remote_offer(offer_without_ice_credentials()));
  ASSERT_FALSE(refused) << "the stack accepted an offer without ICE credentials";

  auto early = rt::block_on(peer->add_ice_candidate(host_candidate(9)));
  ASSERT_FALSE(early) << "a candidate was taken with no offer applied";
  EXPECT_EQ(early.error(), "remote description is not set");

  // The next offer names VP8 with another payload type: the video follows it.
  auto answer = rt::block_on(peer->set_remote_offer(with_vp8_payload_type(test::kBrowserOffer, 100)));
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(video_defect(*answer), std::nullopt) << *answer;
  auto video = video_section(*answer);
  EXPECT_TRUE(has_line(video, "a=rtpmap:100 VP8/90000")) << *answer;
  EXPECT_FALSE(has_line(video, "a=rtpmap:96 ")) << *answer;
  EXPECT_TRUE(rt::block_on(peer->add_ice_candidate(host_candidate(9))));
  ASSERT_TRUE(rt::block_on(peer->close()));
}

TEST(PeerOffers, ASecondOfferWithAnotherPayloadTypeMovesTheVideo) {
  auto peer = new_peer();
  ASSERT_TRUE(peer);
  auto first = rt::block_on(peer->set_remote_offer(test::kBrowserOffer));
  ASSERT_TRUE(first) << first.error();
  auto offer = with_vp8_payload_type(test::kBrowserOffer, 102);
  offer.replace(offer.find(" 2 IN IP4"), 9, " 3 IN IP4");  // the viewer's next session version
  auto second = rt::block_on(peer->set_remote_offer(offer));
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(video_defect(*second), std::nullopt) << *second;
  EXPECT_TRUE(has_line(video_section(*second), "a=rtpmap:102 VP8/90000")) << *second;
  ASSERT_TRUE(rt::block_on(peer->close()));
}

// A viewer may renegotiate, but each offer costs the stack work and state
// for the rest of the session: a session answers a few and refuses the rest.
TEST(PeerOffers, ASessionAnswersItsFirstOffersAndRefusesTheRest) {
  auto peer = new_peer();
  ASSERT_TRUE(peer);
  auto version = [](int v) {
    std::string offer = test::kBrowserOffer;
    offer.replace(offer.find(" 2 IN IP4"), 9, " " + std::to_string(v) + " IN IP4");
    return offer;
  };
  // An offer refused before the stack sees it counts for nothing.
  EXPECT_FALSE(rt::block_on(peer->set_remote_offer("v=0\r\n")));
  for (int i = 0; i < int(kMaxOffers); ++i) {
    auto answer = rt::block_on(peer->set_remote_offer(version(2 + i)));
    ASSERT_TRUE(answer) << "offer " << i << ": " << answer.error();
  }
  auto refused = rt::block_on(peer->set_remote_offer(version(2 + int(kMaxOffers))));
  ASSERT_FALSE(refused) << "offer " << kMaxOffers + 1 << " was answered";
  EXPECT_EQ(refused.error(), "too many offers from the viewer: a session answers 8");
  ASSERT_TRUE(rt::block_on(peer->close()));
}

TEST(PeerOffers, ACandidateThatFollowsAnOfferWaitsForItsAnswer) {
  auto peer = new_peer();
  ASSERT_TRUE(peer);
  // Both calls are made before either is awaited, as two commands that came
  // one after the other: the candidate's turn is after the offer.
  auto offer = peer->set_remote_offer(test::kBrowserOffer);
  auto candidate = peer->add_ice_candidate(host_candidate(9));
  auto answering = std::async(std::launch::async, [&] { return rt::block_on(std::move(offer)); });
  auto added = rt::block_on(std::move(candidate));
  EXPECT_TRUE(added) << added.error();
  auto answer = answering.get();
  EXPECT_TRUE(answer) << answer.error();
  ASSERT_TRUE(rt::block_on(peer->close()));

  auto closed = rt::block_on(peer->add_ice_candidate(host_candidate(9)));
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error(), "the peer connection is closed");
}

// A UDP socket on loopback that counts the STUN binding requests it gets.
class StunListener {
 public:
  StunListener() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~StunListener() { ::close(fd_); }
  std::uint16_t port() const { return port_; }
  // Reads what has arrived; true once a binding request was among it.
  bool binding_request_arrived() {
    std::uint8_t buf[1500];
    for (ssize_t n; (n = ::recv(fd_, buf, sizeof buf, 0)) >= 0;) {
      if (n >= 20 && buf[0] == 0x00 && buf[1] == 0x01) return true;
    }
    return false;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

TEST(PeerOffers, CandidatesForAnyBundledLineReachTheBundlesIceStream) {
  // The viewer names the data section's m-line (1): the stack keeps its one
  // ICE stream on the bundle's line (0) and would drop the candidate there.
  auto peer = new_peer();
  ASSERT_TRUE(peer);
  ASSERT_TRUE(rt::block_on(peer->set_remote_offer(test::kBrowserOffer)));
  StunListener viewer;
  auto added = rt::block_on(peer->add_ice_candidate(host_candidate(viewer.port(), 1)));
  ASSERT_TRUE(added) << added.error();
  EXPECT_TRUE(test::eventually([&] { return viewer.binding_request_arrived(); }))
      << "no connectivity check reached the candidate's address";
  ASSERT_TRUE(rt::block_on(peer->close()));
}

TEST(PeerOffers, AFloodOfCandidatesIsBoundedAndCloseDoesNotWaitForIt) {
  auto peer = new_peer();
  ASSERT_TRUE(peer);
  ASSERT_TRUE(rt::block_on(peer->set_remote_offer(test::kBrowserOffer)));
  int accepted = 0, refused = 0;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 10'000; ++i) {
    auto added =
        rt::block_on(peer->add_ice_candidate(host_candidate(static_cast<std::uint16_t>(20'000 + i))));
    (added ? accepted : refused)++;
  }
  auto flood = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(accepted, static_cast<int>(kMaxRemoteCandidates));
  EXPECT_EQ(refused, 10'000 - static_cast<int>(kMaxRemoteCandidates));
  start = std::chrono::steady_clock::now();
  auto closed = rt::block_on(peer->close());
  auto closing = std::chrono::steady_clock::now() - start;
  std::printf("[offers] 10000 candidates in %lld ms, close in %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(flood).count()),
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(closing).count()));
  EXPECT_TRUE(closed) << closed.error();
  EXPECT_LT(closing, 10s) << "closing waited for the stack to work through the candidates";
}

}  // namespace
}  // namespace tuvra
