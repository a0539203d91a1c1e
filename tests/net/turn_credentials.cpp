/*
 * Checks how acquire_ice_servers gets ICE servers. With a fresh outbound state it POSTs the
 * pairing code to the loopback test backend; once an unattended sink is installed, it asks over
 * the heartbeat queue and waits in the unattended state's turn_waiter slot, and the backend sees
 * no request. Every fetch failure shown yields an empty list plus one WARN record, while a backend
 * URL of the wrong scheme yields an error value. The log capture and the recording logger are also
 * searched to prove that credentials, the code, user information and the full relay IP never
 * appear.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "session/outbound.hpp"
#include "session/turn_config.hpp"
#include "support/debug_log_capture.hpp"
#include "support/patience.hpp"
#include "support/recording_logger.hpp"
#include "support/test_backend.hpp"
#include "unattended/heartbeat.hpp"
#include "unattended/state.hpp"

namespace {

using namespace std::chrono_literals;
using tuvra::HeartbeatOutbound;
using tuvra::IceServer;
using tuvra::OutboundSink;

// Two URLs, a 7-character username and a 17-character credential; those lengths and the ttl
// reappear in the debug line checked by the first test.
constexpr const char* kTwoUrls =
    R"({"urls":["turn:198.51.100.7:3478?transport=udp","turns:turn.example:5349"],"username":"user-17",)"
    R"("credential":"secret-credential","ttl":86400})";

// Members are built in declaration order, so environment is set up after the backend it points at.
class TurnTest : public ::testing::Test {
 protected:
  // Runs the coroutine to its result; the default code and timings serve the tests that do not
  // care about them.
  std::expected<std::vector<IceServer>, std::string> acquire(std::string code = "654321",
                                                             tuvra::TurnTimings timings = {}) {
    return rt::block_on(tuvra::acquire_ice_servers(code, outbound, unattended, timings));
  }
  // Exact match on a whole record, not a substring.
  bool logged(const std::string& line) const {
    for (const auto& l : records.lines()) {
      if (l == line) return true;
    }
    return false;
  }
  // Joins all records, one per line, for failure messages and substring searches.
  std::string all_records() const {
    std::string out;
    for (const auto& l : records.lines()) out += l + "\n";
    return out;
  }

  tuvra::test::DebugLogCapture log;
  // Tests call records.clear() between steps so that record counts cover only the current step.
  tuvra::test::RecordingLogger& records = tuvra::test::RecordingLogger::install();
  tuvra::test::TestBackend backend;
  tuvra::test::BackendEnvironment environment{backend};
  // Holds no sink until a test installs one, so acquire takes the HTTPS path.
  std::shared_ptr<tuvra::OutboundSinkState> outbound = std::make_shared<tuvra::OutboundSinkState>();
  std::shared_ptr<tuvra::UnattendedState> unattended =
      std::make_shared<tuvra::UnattendedState>(tuvra::new_unattended_state());
};

// A 201 counts as success. The default Origin is the backend's own loopback HTTP base, and the
// body carries only the code.
TEST_F(TurnTest, HttpsRequestCarriesOriginAndCode) {
  backend.route("POST", "/turn-credentials", {201, kTwoUrls});
  auto servers = acquire();
  ASSERT_TRUE(servers.has_value()) << servers.error();
  ASSERT_EQ(servers->size(), 2u);
  EXPECT_EQ((*servers)[0],
            (IceServer{{"turn:198.51.100.7:3478?transport=udp"}, "user-17", "secret-credential"}));
  EXPECT_EQ((*servers)[1].urls, std::vector<std::string>{"turns:turn.example:5349"});

  ASSERT_EQ(backend.requests().size(), 1u);
  auto request = backend.requests()[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/turn-credentials");
  EXPECT_EQ(request.headers["origin"], "http://127.0.0.1:" + std::to_string(backend.port()));
  EXPECT_EQ(request.headers["content-type"], "application/json");
  EXPECT_EQ(request.body, R"({"code":"654321"})");

  EXPECT_TRUE(logged("DEBUG tuvra_sharer::turn_config: TURN fetch: credentials valid for 86400 seconds"))
      << all_records();
  EXPECT_TRUE(log.has_line("[start_streaming] backend_http_url=" + backend.http_base()));
  EXPECT_TRUE(log.has_line("[start_streaming] ice_servers count=2"));
  std::string text = log.text();
  // The relay's IPv4 host keeps only its first octet ("198.xxx"), while the hostname is logged as
  // it is.
  EXPECT_NE(text.find(R"([turn-fetch] urls=["turn:198.xxx:3478?transport=udp", "turns:turn.example:5349"])"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(" username_len=7 credential_len=17 ttl=86400"), std::string::npos) << text;
  // Each secret is searched in both the debug log and the records.
  for (const char* secret : {"user-17", "secret-credential", "654321", "198.51.100.7"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in the log:\n" << text;
    EXPECT_EQ(all_records().find(secret), std::string::npos) << secret << " in a record";
  }
}

// A 200 answer with no URLs and ttl 0 is a success with zero servers, not a failure.
// TUVRA_SHARER_ORIGIN replaces the default Origin verbatim.
TEST_F(TurnTest, EmptyCodeAndOriginOverride) {
  backend.route("POST", "/turn-credentials", {200, R"({"urls":[],"username":"","credential":"","ttl":0})"});
  setenv("TUVRA_SHARER_ORIGIN", "https://page.example", 1);
  auto servers = acquire("");
  ASSERT_TRUE(servers.has_value());
  EXPECT_TRUE(servers->empty());
  EXPECT_TRUE(log.has_line("[start_streaming] ice_servers count=0"));
  ASSERT_EQ(backend.requests().size(), 1u);
  EXPECT_EQ(backend.requests()[0].body, R"({"code":""})");
  EXPECT_EQ(backend.requests()[0].headers["origin"], "https://page.example");
}

// Each reply must give an empty list and exactly one WARN record starting with the expected text.
// A 404 carrying a valid body is still refused, so the status is checked before the body. A
// fractional ttl is refused, and so is 4294967296 (2^32, one past the largest 32-bit unsigned
// value). Trailing text after the object is refused. 100 KiB of spaces, past the 64 KiB read,
// cannot be parsed. The missing-ttl object followed by a mebibyte still reports the missing field.
TEST_F(TurnTest, FailuresGiveAnEmptyListAndAWarning) {
  struct Case {
    tuvra::test::HttpReply reply;
    std::string record;
  };
  // Answers far over the 64 KiB the program reads keep their status; a body
  // that stops coming is a body that cannot be read.
  const std::string mebibyte(1 << 20, ' ');
  // Only the first 20 bytes of the body are sent before the backend stops. The failure is then
  // reported as a parse failure, not a request failure.
  tuvra::test::HttpReply broken_off{200, kTwoUrls};
  broken_off.body_sent_before_hold = 20;
  const Case cases[] = {
      {{404, kTwoUrls}, "WARN tuvra_sharer::turn_config: TURN fetch: server returned 404 Not Found"},
      {{503, ""}, "WARN tuvra_sharer::turn_config: TURN fetch: server returned 503 Service Unavailable"},
      {{200, R"({"urls":[],"username":"u","credential":"c"})"},
       "WARN tuvra_sharer::turn_config: TURN fetch: failed to parse response: missing field `ttl`"},
      {{200, R"({"urls":[],"username":"u","credential":"c","ttl":3600.5})"},
       "WARN tuvra_sharer::turn_config: TURN fetch: failed to parse response: "},
      {{200, R"({"urls":[],"username":"u","credential":"c","ttl":4294967296})"},
       "WARN tuvra_sharer::turn_config: TURN fetch: failed to parse response: "},
      {{200, std::string(kTwoUrls) + " x"},
       "WARN tuvra_sharer::turn_config: TURN fetch: failed to parse response: "},
      {{200, std::string(100 * 1024, ' ')},
       "WARN tuvra_sharer::turn_config: TURN fetch: failed to parse response: "},
      {{200, R"({"urls":[],"username":"u","credential":"c"})" + mebibyte},
       "WARN tuvra_sharer::turn_config: TURN fetch: failed to parse response: missing field `ttl`"},
      {{503, mebibyte},
       "WARN tuvra_sharer::turn_config: TURN fetch: server returned 503 Service Unavailable"},
      {broken_off,
       "WARN tuvra_sharer::turn_config: TURN fetch: failed to parse response: operation timed out"},
  };
  for (const auto& c : cases) {
    // Resetting both the records and the route isolates each case.
    records.clear();
    backend.route("POST", "/turn-credentials", c.reply);
    auto servers = acquire();
    ASSERT_TRUE(servers.has_value()) << c.record;
    EXPECT_TRUE(servers->empty()) << c.record;
    ASSERT_EQ(records.lines().size(), 1u) << all_records();
    EXPECT_TRUE(records.lines()[0].starts_with(c.record)) << records.lines()[0];
  }
}

// A time-out before any answer is reported as a failed request naming the URL, unlike the stalled
// body above.
TEST_F(TurnTest, SlowBackendCostsTheLimitOnly) {
  // The answer would come long after the limit: the wait ends at the limit,
  // not with the answer.
  constexpr auto kLimit = 300ms;
  constexpr auto kAnswerDelay = 60s;
  backend.route("POST", "/turn-credentials", {200, kTwoUrls, kAnswerDelay});
  auto start = std::chrono::steady_clock::now();
  // The first TurnTimings member is the limit on the whole fetch.
  auto servers = acquire("654321", {kLimit});
  auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(servers.has_value());
  EXPECT_TRUE(servers->empty());
  EXPECT_GE(elapsed, kLimit);
  // Half the answer delay is a generous upper bound that still shows the answer was not awaited.
  EXPECT_LT(elapsed, kAnswerDelay / 2);
  ASSERT_EQ(records.lines().size(), 1u);
  EXPECT_EQ(records.lines()[0], "WARN tuvra_sharer::turn_config: TURN fetch: request to " +
                                    backend.http_base() + "/turn-credentials failed: operation timed out");
}

// Port 1 on loopback has no listener. The HTTP URL is derived from the WebSocket one: the scheme
// becomes http and the path becomes /turn-credentials.
TEST_F(TurnTest, UnreachableBackendAndUnusableAddresses) {
  setenv("TUVRA_BACKEND_WS", "ws://127.0.0.1:1/signal", 1);
  auto servers = acquire("1", {200ms});
  ASSERT_TRUE(servers.has_value());
  EXPECT_TRUE(servers->empty());
  ASSERT_EQ(records.lines().size(), 1u);
  EXPECT_TRUE(records.lines()[0].starts_with(
      "WARN tuvra_sharer::turn_config: TURN fetch: request to http://127.0.0.1:1/turn-credentials failed: "))
      << records.lines()[0];

  // The Origin value passes the same byte check as the WebSocket's.
  records.clear();
  // Restoring the working backend leaves the Origin as the only fault; no request reaches the
  // backend.
  setenv("TUVRA_BACKEND_WS", backend.ws_url().c_str(), 1);
  setenv("TUVRA_SHARER_ORIGIN", "a\r\nX-Injected: 1", 1);
  servers = acquire();
  ASSERT_TRUE(servers.has_value());
  EXPECT_TRUE(servers->empty());
  EXPECT_TRUE(backend.requests().empty());
  ASSERT_EQ(records.lines().size(), 1u);
  EXPECT_TRUE(records.lines()[0].ends_with("failed: failed to parse header value")) << records.lines()[0];

  // User information never reaches a log line.
  records.clear();
  unsetenv("TUVRA_SHARER_ORIGIN");
  setenv("TUVRA_BACKEND_WS", "ws://user:pass@127.0.0.1:1/signal", 1);
  (void)acquire("1", {200ms});
  EXPECT_EQ(all_records().find("pass"), std::string::npos) << all_records();
  EXPECT_EQ(log.text().find("pass"), std::string::npos) << log.text();

  // Unlike every fetch failure, a non-WebSocket scheme makes acquire return an error value.
  setenv("TUVRA_BACKEND_WS", "https://b.example", 1);
  auto refused = acquire();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(),
            "Ungültige Backend-URL \"https://b.example\": erwartet wird eine WebSocket-URL (wss://…).");
}

// The backend connection's event task, as far as TURN goes: takes the request
// off the heartbeat queue and answers through turn_waiter.
rt::Task<void> answer_turn_request(rt::Receiver<HeartbeatOutbound>& queue,
                                   std::shared_ptr<tuvra::TurnWaiter> waiter,
                                   std::optional<tuvra::TurnCredentials> credentials) {
  // recv gives nothing once the queue is closed, and the task then ends without answering.
  auto item = co_await queue.recv();
  if (!item) co_return;
  // The task expects a Frame item; std::get throws for any other alternative.
  auto& frame = std::get<HeartbeatOutbound::Frame>(item->item).frame;
  EXPECT_EQ(tuvra::serialize_outgoing_backend_frame(frame).value(), R"({"type":"turn-credentials-request"})");
  std::optional<tuvra::TurnReplySender> reply;
  {
    // The sender is taken out under the lock, which leaves the slot empty, and the lock is
    // released before sending.
    auto slot = co_await waiter->lock();
    reply = std::exchange(*slot, std::nullopt);
  }
  // Sending nullopt makes the waiting acquire return an empty list, as the second round below
  // shows.
  if (reply) (void)std::move(*reply).send(std::move(credentials));
}

// The channel holds 16 items. Each round spawns a responder before acquiring, so the request finds
// a reader.
TEST_F(TurnTest, HeartbeatPathNeverCallsHttps) {
  backend.route("POST", "/turn-credentials", {200, kTwoUrls});
  auto [tx, rx] = rt::channel<HeartbeatOutbound>(16);
  rt::block_on(tuvra::install_outbound_sink(*outbound, OutboundSink(OutboundSink::Unattended{tx})));

  rt::spawn(answer_turn_request(rx, unattended->turn_waiter,
                                tuvra::TurnCredentials{{"turn:a", "turn:b"}, "u", "c", 60}));
  // kPatience bounds the wait while the responder answers.
  auto servers = acquire("123", {tuvra::test::kPatience});
  ASSERT_TRUE(servers.has_value());
  EXPECT_EQ(servers->size(), 2u);
  EXPECT_TRUE(log.has_line("[start_streaming] fetching TURN via heartbeat WSS"));

  rt::spawn(answer_turn_request(rx, unattended->turn_waiter, std::nullopt));
  servers = acquire("123", {tuvra::test::kPatience});
  EXPECT_TRUE(servers->empty());

  // No answer: the wait ends at the limit and the slot is emptied.
  auto start = std::chrono::steady_clock::now();
  servers = acquire("123", {150ms});
  EXPECT_TRUE(servers->empty());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
  // After the time-out, the slot must no longer hold the abandoned request's sender.
  EXPECT_FALSE(rt::block_on([w = unattended->turn_waiter]() -> rt::Task<bool> {
    auto slot = co_await w->lock();
    co_return slot->has_value();
  }));
  // The unanswered request frame stays queued because no responder read it.
  EXPECT_EQ(rx.size(), 1u);
  EXPECT_TRUE(backend.requests().empty());

  // A closed queue answers at once.
  { auto gone = std::move(rx); }
  servers = acquire("123", {5s});
  EXPECT_TRUE(servers->empty());
  EXPECT_TRUE(backend.requests().empty());
}

// The clean-up of an older request leaves a newer request's sender in place.
TEST_F(TurnTest, CleanUpRemovesOnlyItsOwnSender) {
  // Both requests share one waiter slot. The shared promises carry each task's result back to the
  // test thread.
  auto [tx, rx] = rt::channel<HeartbeatOutbound>(16);
  auto waiter = unattended->turn_waiter;
  auto first = std::make_shared<std::promise<std::vector<IceServer>>>();
  rt::spawn([tx = tx, waiter, first]() -> rt::Task<void> {
    tuvra::TurnTimings timings{5s};
    first->set_value(co_await tuvra::request_turn_over_heartbeat(tx, waiter, timings));
  });
  // Waiting for the first frame fixes the order: the first request is under way before the second
  // starts.
  ASSERT_TRUE(rx.recv_blocking().has_value());
  auto second = std::make_shared<std::promise<std::vector<IceServer>>>();
  rt::spawn([tx = tx, waiter, second]() -> rt::Task<void> {
    tuvra::TurnTimings timings{tuvra::test::kPatience};
    second->set_value(co_await tuvra::request_turn_over_heartbeat(tx, waiter, timings));
  });
  ASSERT_TRUE(rx.recv_blocking().has_value());
  // The second request displaced the first, which ends at once without touching the slot.
  EXPECT_TRUE(first->get_future().get().empty());
  std::optional<tuvra::TurnReplySender> reply;
  {
    auto slot = waiter->lock_blocking();
    reply = std::exchange(*slot, std::nullopt);
  }
  ASSERT_TRUE(reply.has_value()) << "the first request's clean-up removed the second one's sender";
  // A successful send means the second request was still waiting. It then gets one server from the
  // single URL.
  ASSERT_TRUE(std::move(*reply).send(tuvra::TurnCredentials{{"turn:x"}, "u", "c", 1}).has_value());
  EXPECT_EQ(second->get_future().get().size(), 1u);
}

}  // namespace
