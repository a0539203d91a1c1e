// Host names of TURN and STUN servers: looked up once each, all at once, under
// one limit for all of them.
#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>

#include "peer/ice_servers.hpp"
#include "support/recording_logger.hpp"

using namespace std::chrono_literals;
using namespace tuvra;

namespace {

// A resolver whose look-ups wait until `together` of them are in flight at
// once (or for ever, for hosts it is told hang), then answer from a table.
class GatedResolver {
 public:
  GatedResolver(std::map<std::string, std::string> table, int together) : state_(std::make_shared<State>()) {
    state_->table = std::move(table);
    state_->together = together;
  }
  HostResolver fn() const {
    return [s = state_](const std::string& host) -> std::optional<std::string> {
      std::unique_lock lock(s->mutex);
      ++s->calls[host];
      ++s->in_flight;
      s->cv.notify_all();
      if (!s->table.contains(host)) {
        s->cv.wait(lock, [&] { return s->released; });
        return std::nullopt;
      }
      // Bounded, so a resolver called one host at a time still answers.
      s->cv.wait_for(lock, 10s, [&] { return s->in_flight >= s->together; });
      return s->table.at(host);
    };
  }
  std::map<std::string, int> calls() const {
    std::lock_guard lock(state_->mutex);
    return state_->calls;
  }
  ~GatedResolver() {
    std::lock_guard lock(state_->mutex);
    state_->released = true;
    state_->cv.notify_all();
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    std::map<std::string, std::string> table;
    std::map<std::string, int> calls;
    int in_flight = 0;
    int together = 0;
    bool released = false;
  };
  std::shared_ptr<State> state_;
};

TEST(IceServerHosts, EachDistinctHostIsLookedUpOnceAndAllAtOnce) {
  auto& logger = test::RecordingLogger::install();
  // Three distinct names; each answers only once all three are asked, which a
  // one-after-another look-up never reaches within its limit.
  GatedResolver resolver(
      {{"turn.example", "192.0.2.10"}, {"stun.example", "192.0.2.20"}, {"v6.example", "2001:db8::5"}}, 3);
  std::vector<IceServer> servers = {
      {{"turn:turn.example:3478?transport=udp", "turns:turn.example:5349?transport=tcp", "turn:198.51.100.7"},
       "user@x",
       "p:ss"},
      {{"stun:stun.example", "stun:v6.example:19302", "stun:turn.example"}, "", ""},
  };
  auto limit = std::chrono::duration_cast<rt::Duration>(2s);
  auto out = rt::block_on(stack_ice_servers(servers, limit, resolver.fn()));
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->turn_uris, (std::vector<std::string>{
                                "turn://user%40x:p%3Ass@192.0.2.10:3478?transport=udp",
                                "turns://user%40x:p%3Ass@192.0.2.10:5349?transport=tcp",
                                "turn://user%40x:p%3Ass@198.51.100.7:3478",
                            }));
  EXPECT_EQ(out->stun_uri, "stun://192.0.2.20:3478");
  EXPECT_EQ(resolver.calls(),
            (std::map<std::string, int>{{"stun.example", 1}, {"turn.example", 1}, {"v6.example", 1}}));
  // The stack takes one STUN server: the others are named as left out.
  EXPECT_EQ(logger.lines(),
            (std::vector<std::string>{
                "WARN tuvra_sharer::webrtc_peer: ICE server stun:v6.example:19302 left out: only one "
                "STUN server is used",
                "WARN tuvra_sharer::webrtc_peer: ICE server stun:turn.example left out: only one "
                "STUN server is used",
            }));
}

TEST(IceServerHosts, HungLookUpsShareOneLimit) {
  auto& logger = test::RecordingLogger::install();
  // Five names that never answer, and one that does.
  GatedResolver resolver({{"ok.example", "192.0.2.1"}}, 1);
  std::vector<IceServer> servers = {{{"turn:a.example", "turn:b.example", "turn:c.example", "turn:d.example",
                                      "stun:e.example", "turn:ok.example"},
                                     "u",
                                     "c"}};
  const auto limit = std::chrono::duration_cast<rt::Duration>(1s);
  auto start = std::chrono::steady_clock::now();
  auto out = rt::block_on(stack_ice_servers(servers, limit, resolver.fn()));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(out) << out.error();
  // One limit for all five, not one each (which would be five limits at
  // least); what is left between the two is room for a loaded machine.
  EXPECT_GE(took, limit);
  EXPECT_LT(took, 5 * limit) << "hung look-ups were waited for one after another";
  EXPECT_EQ(out->turn_uris, std::vector<std::string>{"turn://u:c@192.0.2.1:3478"});
  EXPECT_EQ(out->stun_uri, "");
  auto lines = logger.lines();
  EXPECT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines.front(),
            "WARN tuvra_sharer::webrtc_peer: ICE server turn:a.example not resolved; left out");
}

TEST(IceServerHosts, AddressesNeedNoLookUpAndABadUrlFailsTheList) {
  GatedResolver resolver({}, 1);
  auto out = rt::block_on(stack_ice_servers({{{"stun:[2001:db8::1]:3478", "turn:203.0.113.4:80"}, "u", "c"}},
                                            std::chrono::duration_cast<rt::Duration>(1s), resolver.fn()));
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->stun_uri, "stun://[2001:db8::1]:3478");
  EXPECT_EQ(out->turn_uris, std::vector<std::string>{"turn://u:c@203.0.113.4:80"});
  EXPECT_TRUE(resolver.calls().empty());

  auto bad = rt::block_on(stack_ice_servers({{{"turn:ok.example", "http://x"}, "u", "c"}},
                                            std::chrono::duration_cast<rt::Duration>(1s), resolver.fn()));
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("unknown scheme"), std::string::npos) << bad.error();
}

}  // namespace
