// Unattended access as the page drives it, against the loopback test backend
// and a private Secret Service: the start checks, a whole session over the
// backend connection (password checks, confirmation, peer join, relay, TURN,
// telemetry, loss, stop), revocation, the resume at launch, and pairing,
// unpairing and feedback over HTTP.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <thread>

#include "session/outbound.hpp"
#include "session/turn_config.hpp"
#include "support/command_call.hpp"
#include "support/debug_log_capture.hpp"
#include "support/door.hpp"
#include "support/fake_app.hpp"
#include "support/paired_device.hpp"
#include "support/patience.hpp"
#include "support/recording_logger.hpp"
#include "support/temp_dir.hpp"
#include "support/test_backend.hpp"
#include "support/whole_file.hpp"
#include "unattended/start.hpp"
#include "unattended/state.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tuvra::json::Json;
using tuvra::test::RecordedFrame;
using Kind = tuvra::test::RecordedFrame::Kind;
using tuvra::test::eventually;
using tuvra::test::HeldDoor;

constexpr const char* kHello = R"({"type":"unattended-hello","deviceId":"dev-7"})";
constexpr const char* kTurnRequest = R"({"type":"turn-credentials-request"})";

// The resume's pause between attempts, held at the door until the test opens it.
rt::Task<void> pass_door(std::shared_ptr<tuvra::test::Door> door) {
  // Built outside the co_await: docs/coroutines.md.
  auto wait = [door] { door->wait_here(); };
  co_await rt::spawn_blocking(std::move(wait));
}

class UnattendedNetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(tuvra::test::shared_keyring().error(), "");
    ASSERT_TRUE(tuvra::delete_device_token(tuvra::device_token_coordinates()).has_value());
    use_timings(base_timings());
  }
  static tuvra::UnattendedTimings base_timings() {
    tuvra::UnattendedTimings timings;
    timings.heartbeat.backoff_base = 10ms;
    timings.heartbeat.backoff_max = 40ms;
    timings.heartbeat.random = [] { return std::expected<std::uint64_t, std::string>(0); };
    timings.heartbeat.close_limit = 1s;
    timings.resume_pause = 20ms;
    // Nobody's confirmation expires unless the test is about that: a short
    // time-out would also expire one the test is about to answer.
    timings.confirm_timeout = std::chrono::minutes(10);
    return timings;
  }
  // A fresh unattended state with these timings, before any session starts.
  void use_timings(tuvra::UnattendedTimings timings) {
    ctx.states.unattended = std::make_shared<tuvra::UnattendedState>(tuvra::new_unattended_state(timings));
  }
  void TearDown() override {
    (void)call("unattended_stop");
    (void)tuvra::delete_device_token(tuvra::device_token_coordinates());
  }

  tuvra::CommandResult call(std::string_view name, const Json& args = Json::object()) {
    return tuvra::test::call_command(ctx, name, args);
  }
  std::string error_of(std::string_view name, const Json& args = Json::object()) {
    auto r = call(name, args);
    return r ? "<success " + r->dump() + ">" : r.error();
  }
  fs::path data() const { return folder.path(); }

  void store_id() { ASSERT_TRUE(tuvra::write_device_id(data(), "dev-7").has_value()); }
  void store_token() {
    ASSERT_TRUE(tuvra::store_device_token(tuvra::device_token_coordinates(), "tok-7").has_value());
  }
  void store_password() {
    fs::copy_file(tuvra::test::hashed_device_password(), data() / "device_password.phc");
  }
  void pair() { tuvra::test::pair_device(data(), "dev-7", "tok-7"); }

  // Starts a session and waits for its connection's greeting to arrive.
  std::shared_ptr<tuvra::test::WsPeer> start_connected(std::size_t connection = 0) {
    auto started = call("unattended_start");
    EXPECT_TRUE(started.has_value()) << started.error();
    auto peer = backend.wait_for_connection(connection);
    if (!peer) return nullptr;
    std::size_t before = ui().size();
    peer->send_text(kHello);
    EXPECT_TRUE(app->wait_for("unattended-event", before + 1));
    return peer;
  }
  std::vector<Json> ui() const {
    std::vector<Json> out;
    for (auto& e : app->events_named("unattended-event")) out.push_back(e.payload);
    return out;
  }
  bool wait_ui(std::size_t n) { return app->wait_for("unattended-event", n); }
  bool active() { return call("unattended_is_active").value() == Json(true); }
  std::optional<tuvra::OutboundSink> sink() {
    return rt::block_on(tuvra::copy_outbound_sink(*ctx.states.outbound));
  }

  tuvra::test::TempDir folder{"tuvra-unattended"};
  tuvra::test::TestBackend backend;
  tuvra::test::BackendEnvironment environment{backend};
  std::shared_ptr<tuvra::test::FakeApp> app = std::make_shared<tuvra::test::FakeApp>(folder.path());
  tuvra::CommandContext ctx{app, tuvra::make_managed_states()};
};

TEST_F(UnattendedNetTest, StartChecksRunInTheirOrderAndStartNothing) {
  struct Case {
    bool id, token, password, password_folder, secure_url;
    const char* answer;
  };
  const Case cases[] = {
      {false, true, true, false, true, "Gerät nicht gepaart"},
      {false, false, false, false, false, "Gerät nicht gepaart"},
      {true, false, true, false, false, "Token fehlt im Keyring"},
      {true, true, false, false, false, "Geräte-Passwort nicht gesetzt"},
      {true, true, false, true, false, "Geräte-Passwort nicht gesetzt"},
      {true, true, true, false, false, "Unsicheres Backend-URL abgelehnt"},
  };
  for (const auto& c : cases) {
    fs::remove_all(data());
    fs::create_directories(data());
    ASSERT_TRUE(tuvra::delete_device_token(tuvra::device_token_coordinates()).has_value());
    if (c.id) store_id();
    if (c.token) store_token();
    if (c.password) store_password();
    if (c.password_folder) fs::create_directory(data() / "device_password.phc");
    if (!c.secure_url) ::unsetenv("TUVRA_ALLOW_INSECURE");
    std::string answer = error_of("unattended_start");
    ::setenv("TUVRA_ALLOW_INSECURE", "1", 1);
    EXPECT_TRUE(answer.starts_with(c.answer)) << "expected " << c.answer << ", got " << answer;
    EXPECT_FALSE(active());
    EXPECT_FALSE(sink().has_value());
  }
  // Without an application data folder.
  ctx.app = std::make_shared<tuvra::test::FakeApp>();
  EXPECT_EQ(error_of("unattended_start"), "app data dir unavailable: no data folder in this test");
  // A check that nothing happens: a connection would have come by now.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(backend.connection_count(), 0u);
}

TEST_F(UnattendedNetTest, SessionOverTheBackendConnection) {
  tuvra::test::DebugLogCapture log;
  backend.on_text([](const std::string& text) -> std::vector<std::string> {
    if (text != kTurnRequest) return {};
    return {
        R"({"type":"turn-credentials","credentials":{"urls":["turn:198.51.100.1:3478","turns:t.example"],)"
        R"("username":"u","credential":"c","ttl":600}})"};
  });
  pair();
  // An ad-hoc sink is replaced by the session's.
  auto [adhoc_tx, adhoc_rx] = rt::channel<tuvra::Outgoing>(16);
  *ctx.states.outbound->lock_blocking() =
      std::make_shared<tuvra::OutboundSink>(tuvra::OutboundSink::Adhoc{adhoc_tx});

  auto peer = start_connected();
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->header("authorization"), "Bearer tok-7");
  EXPECT_EQ(peer->header("x-tuvra-device-id"), "dev-7");
  EXPECT_EQ(ui(), std::vector<Json>{Json({{"kind", "connected"}, {"deviceId", "dev-7"}})});
  EXPECT_TRUE(active());
  ASSERT_TRUE(sink() && sink()->unattended());
  EXPECT_EQ(error_of("unattended_start"), "unattended bereits aktiv");
  EXPECT_EQ(backend.connection_count(), 1u) << "the second start starts nothing";

  // Password checks: right and auto-accepted, wrong, right with a question to the person.
  peer->send_text(R"({"type":"pw-check","attempt":"richtig-123","autoAccept":true,"attemptId":5})");
  EXPECT_TRUE(peer->wait_for_text(R"({"type":"pw-check-result","attemptId":5,"result":"ok"})"));
  peer->send_text(R"({"type":"pw-check","attempt":"falsch-123","autoAccept":true})");
  EXPECT_TRUE(peer->wait_for_text(R"({"type":"pw-check-result","result":"fail"})"));
  EXPECT_EQ(ui().size(), 1u) << "no page event for either";
  peer->send_text(R"({"type":"pw-check","attempt":"richtig-123","autoAccept":false,"attemptId":6})");
  ASSERT_TRUE(wait_ui(2));
  EXPECT_EQ(ui()[1], Json({{"kind", "needs-confirm"}, {"confirmId", 1}}));
  EXPECT_EQ(app->shown(), 1);
  EXPECT_EQ(call("unattended_confirm", {{"confirmId", 1}, {"accepted", true}}).value(), Json(nullptr));
  EXPECT_TRUE(peer->wait_for_text(R"({"type":"pw-check-result","attemptId":6,"result":"ok"})"));

  // The technician joins; the page starts streaming on this event.
  peer->send_text(R"({"type":"peer-joined"})");
  ASSERT_TRUE(wait_ui(3));
  EXPECT_EQ(ui()[2], Json({{"kind", "peer-joined"}}));

  // start_streaming's ICE servers come over this connection, never over HTTPS.
  auto servers = rt::block_on(tuvra::acquire_ice_servers("", ctx.states.outbound, ctx.states.unattended));
  ASSERT_TRUE(servers.has_value()) << servers.error();
  ASSERT_EQ(servers->size(), 2u);
  EXPECT_EQ((*servers)[1], (tuvra::IceServer{{"turns:t.example"}, "u", "c"}));
  EXPECT_TRUE(backend.requests().empty());
  EXPECT_FALSE(*ctx.states.unattended->turn_waiter->lock_blocking()) << "the reply slot is empty again";

  // The viewer's relayed messages reach the page; ours and the reports reach the backend.
  peer->send_text(R"({"type":"relay","payload":{"kind":"sdp","sdp":{"sdp":"v=0","type":"offer"}}})");
  ASSERT_TRUE(wait_ui(4));
  EXPECT_EQ(ui()[3], Json({{"kind", "relay"},
                           {"payload", {{"kind", "sdp"}, {"sdp", {{"sdp", "v=0"}, {"type", "offer"}}}}}}));
  auto current = sink();
  ASSERT_TRUE(current);
  ASSERT_TRUE(rt::block_on(tuvra::send_relay(*current, Json({{"kind", "bye"}}))).has_value());
  tuvra::OutgoingBackendFrame started{
      tuvra::OutgoingBackendFrame::ConnectionStarted{tuvra::ConnectionType::Relay}};
  ASSERT_TRUE(rt::block_on(tuvra::send_telemetry(*current, started)).has_value());
  EXPECT_TRUE(peer->wait_for_text(R"({"type":"relay","payload":{"kind":"bye"}})"));
  EXPECT_TRUE(peer->wait_for_text(R"({"type":"connection-started","connectionType":"relay"})"));

  // A lost connection is reported without its reason, which only the diagnostic log gets.
  peer->drop();
  ASSERT_TRUE(wait_ui(6));
  EXPECT_EQ(ui()[4], Json({{"kind", "disconnected"}}));
  EXPECT_EQ(ui()[5], Json({{"kind", "reconnecting"}, {"after_ms", 5}, {"attempt", 1}}));
  EXPECT_NE(log.text().find("[heartbeat] disconnected: "), std::string::npos);
  EXPECT_EQ(log.text().find("richtig-123"), std::string::npos) << "the password is never logged";
  EXPECT_EQ(log.text().find("tok-7"), std::string::npos) << "the token is never logged";
  auto second = backend.wait_for_connection(1);
  ASSERT_TRUE(second);
  EXPECT_TRUE(active()) << "active does not mean connected";

  // Stop: a close without status, the sink and the slot emptied.
  EXPECT_EQ(call("unattended_stop").value(), Json(nullptr));
  EXPECT_TRUE(second->wait_for_kind(Kind::Close));
  EXPECT_FALSE(second->frames().back().close_code.has_value());
  EXPECT_FALSE(active());
  EXPECT_FALSE(sink().has_value());
  EXPECT_EQ(call("unattended_stop").value(), Json(nullptr)) << "a stop without a session does nothing";
}

TEST_F(UnattendedNetTest, ConfirmationThatNobodyAnswersIsRejected) {
  auto timings = base_timings();
  timings.confirm_timeout = 2s;
  use_timings(timings);
  pair();
  auto peer = start_connected();
  ASSERT_TRUE(peer);
  peer->send_text(R"({"type":"pw-check","attempt":"richtig-123","autoAccept":false,"attemptId":9})");
  ASSERT_TRUE(wait_ui(2));
  EXPECT_EQ(ui()[1], Json({{"kind", "needs-confirm"}, {"confirmId", 1}}));
  ASSERT_TRUE(wait_ui(3)) << "the time-out passes";
  EXPECT_EQ(ui()[2], Json({{"kind", "confirm-expired"}, {"confirmId", 1}}));
  EXPECT_TRUE(peer->wait_for_text(R"({"type":"pw-check-result","attemptId":9,"result":"rejected"})"));
  // Ids go on across sessions.
  EXPECT_EQ(call("unattended_stop").value(), Json(nullptr));
  auto next = start_connected(1);
  ASSERT_TRUE(next);
  next->send_text(R"({"type":"pw-check","attempt":"richtig-123","autoAccept":false})");
  ASSERT_TRUE(wait_ui(5));
  EXPECT_EQ(ui()[4], Json({{"kind", "needs-confirm"}, {"confirmId", 2}}));
  EXPECT_EQ(call("unattended_confirm", {{"confirmId", 2}, {"accepted", false}}).value(), Json(nullptr));
  EXPECT_TRUE(next->wait_for_text(R"({"type":"pw-check-result","result":"rejected"})"));
}

// The backend connection waits for room in the event queue, and the event
// task for room in the outbound queue; neither may wait for the other for ever.
TEST_F(UnattendedNetTest, BurstDuringASlowPasswordCheckWithTheOutboundQueueFull) {
  // Whoever reads the lockout clock while the door is shut waits there: the
  // event task, in the middle of a password check, as a slow Argon2id run would.
  HeldDoor gate;
  gate->open();
  auto timings = base_timings();
  timings.clock = [door = gate.shared()] {
    door->wait_here();
    return std::chrono::steady_clock::now();
  };
  use_timings(timings);
  pair();
  auto peer = start_connected();
  ASSERT_TRUE(peer);

  gate->shut();
  peer->send_text(R"({"type":"pw-check","attempt":"richtig-123","autoAccept":true,"attemptId":3})");
  ASSERT_TRUE(eventually([&] { return gate->waiting() > 0; })) << "the event task is inside the check";
  // The event queue takes as many relays as it holds; a frame of no known
  // type after them only logs, and the connection reaches it only once all
  // of them are queued. The connection then waits for room with the next relay.
  auto& records = tuvra::test::RecordingLogger::install();
  constexpr int kBurst = 100;
  constexpr int kQueued = static_cast<int>(tuvra::kHeartbeatEventCapacity);
  static_assert(kQueued < kBurst);
  for (int i = 0; i < kBurst; ++i) {
    if (i == kQueued) peer->send_text(R"({"type":"queue-full-marker"})");
    peer->send_text(R"({"type":"relay","payload":{"n":)" + std::to_string(i) + "}}");
  }
  ASSERT_TRUE(eventually([&] {
    return std::ranges::any_of(records.lines(), [](const std::string& line) {
      return line.find("unknown/malformed backend frame") != std::string::npos;
    });
  })) << "the connection did not read up to the full event queue";
  auto session = sink();
  ASSERT_TRUE(session && session->unattended());
  for (int i = 0; i < static_cast<int>(tuvra::kHeartbeatQueueCapacity); ++i) {
    tuvra::HeartbeatOutbound item{tuvra::HeartbeatOutbound::Frame{
        tuvra::OutgoingBackendFrame{tuvra::OutgoingBackendFrame::Relay{Json{{"local", i}}}}}};
    ASSERT_TRUE(session->unattended()->sender.try_send(std::move(item))) << i;
  }
  gate->open();

  EXPECT_TRUE(peer->wait_for_text(R"({"type":"pw-check-result","attemptId":3,"result":"ok"})"));
  ASSERT_TRUE(wait_ui(1 + kBurst));
  auto events = ui();
  for (int i = 0; i < kBurst; ++i)
    EXPECT_EQ(events[1 + i], Json({{"kind", "relay"}, {"payload", {{"n", i}}}}));
  EXPECT_TRUE(peer->wait_for_text(R"({"type":"relay","payload":{"local":15}})"));
  auto stopped =
      tuvra::test::try_call_command(ctx, "unattended_stop", Json::object(), tuvra::test::kPatience);
  ASSERT_TRUE(stopped) << "unattended_stop answers";
  EXPECT_EQ(stopped->value(), Json(nullptr));
  EXPECT_TRUE(peer->wait_for_kind(Kind::Close));
}

TEST_F(UnattendedNetTest, RevokedOrSupersededEndsTheSessionButKeepsThePairing) {
  pair();
  for (auto [code, kind] : {std::pair<std::uint16_t, const char*>{4401, "revoked"}, {4408, "superseded"}}) {
    std::size_t connections = backend.connection_count();
    auto peer = start_connected(connections);
    ASSERT_TRUE(peer) << kind;
    auto session = sink();
    ASSERT_TRUE(session && session->unattended()) << kind;
    // The connection's task holds the other end of this queue until it ends.
    const tuvra::HeartbeatSender connection_task = session->unattended()->sender;
    std::size_t before = ui().size();
    peer->close(code, "x");
    ASSERT_TRUE(wait_ui(before + 1)) << kind;
    EXPECT_EQ(ui().back(), Json({{"kind", kind}}));
    EXPECT_TRUE(eventually([&] { return !active(); })) << kind;
    EXPECT_TRUE(eventually([&] { return !sink().has_value(); })) << kind;
    // Only the connection's task reconnects; once it has ended, no new attempt can come.
    EXPECT_TRUE(eventually([&] { return connection_task.is_closed(); })) << kind << ": the task goes on";
    EXPECT_EQ(backend.connection_count(), connections + 1) << kind << ": no new attempt";
    EXPECT_TRUE(fs::exists(data() / "device_id.txt"));
    EXPECT_EQ(tuvra::load_device_token(tuvra::device_token_coordinates()).value(),
              std::optional<std::string>("tok-7"));
  }
  // A new start is accepted.
  ASSERT_TRUE(start_connected(2));
  EXPECT_TRUE(active());
}

TEST_F(UnattendedNetTest, ResumeOnLaunch) {
  tuvra::test::DebugLogCapture log;
  auto lines_with = [&](std::string_view part) {
    std::vector<std::string> out;
    for (const auto& line : log.lines()) {
      if (line.find(part) != std::string::npos) out.push_back(line);
    }
    return out;
  };
  tuvra::test::write_file(data() / "mode.txt", "unattended\n");
  store_id();
  store_password();

  // Without the token every attempt fails; ten of them, then the task ends.
  // The task holds the only copy of its timings, so they go with its end.
  tuvra::UnattendedState resuming = *ctx.states.unattended;
  resuming.timings = std::make_shared<const tuvra::UnattendedTimings>(*resuming.timings);
  std::weak_ptr<const tuvra::UnattendedTimings> task_alive = resuming.timings;
  tuvra::maybe_resume_on_launch(app, std::move(resuming), ctx.states.outbound);
  ASSERT_TRUE(eventually([&] { return task_alive.expired(); })) << "the resume task did not end";
  auto attempts = lines_with("[unattended] resume attempt");
  ASSERT_EQ(attempts.size(), 10u);
  for (std::size_t n = 1; n <= 10; ++n) {
    EXPECT_EQ(attempts[n - 1], "[unattended] resume attempt " + std::to_string(n) +
                                   "/10 failed: Token fehlt "
                                   "im Keyring");
  }
  EXPECT_TRUE(lines_with("resumed on launch").empty());
  EXPECT_FALSE(active());

  // A token that appears between attempts is used by the next one. The
  // second attempt waits until the token is there.
  log.clear();
  HeldDoor gate;
  auto timings = base_timings();
  timings.resume_wait = [door = gate.shared()](rt::Duration) { return pass_door(door); };
  use_timings(timings);
  tuvra::maybe_resume_on_launch(app, *ctx.states.unattended, ctx.states.outbound);
  ASSERT_TRUE(eventually([&] { return !lines_with("resume attempt 1/10").empty(); }));
  store_token();
  gate->open();
  ASSERT_TRUE(eventually([&] { return !lines_with("resumed on launch").empty(); }));
  EXPECT_EQ(lines_with("[unattended] resume"),
            (std::vector<std::string>{"[unattended] resume attempt 1/10 failed: Token fehlt im Keyring",
                                      "[unattended] resumed on launch (attempt 2)"}));
  EXPECT_TRUE(active());
  auto peer = backend.wait_for_connection();
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->header("authorization"), "Bearer tok-7");

  // Resume only reads: mode file and pairing data are as they were.
  EXPECT_EQ(tuvra::test::read_file(data() / "mode.txt"), "unattended\n");
}

// ---- Pairing, unpairing and feedback over HTTP ----

TEST_F(UnattendedNetTest, PairingStoresTheIdentityOnlyOnSuccess) {
  // Refusals store nothing.
  struct Case {
    unsigned status;
    std::string body;
    std::string answer;
  };
  const std::string long_body(300, 'x');
  // Answers far over the 64 KiB the program reads keep their status.
  const std::string mebibyte(1 << 20, ' ');
  const Case cases[] = {
      {410, "expired", "ungültiger Pairing-Code: expired"},
      {404, "", "ungültiger Pairing-Code: "},
      {503, long_body, "Backend-Fehler (503): " + std::string(200, 'x') + "…"},
      {200, R"({"deviceId":"d","token":""})", "unerwartete Backend-Antwort: device_id oder token leer"},
      {200, R"({"deviceId":"d"})", "unerwartete Backend-Antwort: missing field `token`"},
      {503, long_body + mebibyte, "Backend-Fehler (503): " + std::string(200, 'x') + "…"},
      {200, R"({"deviceId":"d"})" + mebibyte, "unerwartete Backend-Antwort: missing field `token`"},
  };
  for (const auto& c : cases) {
    backend.route("POST", "/api/devices/redeem", {c.status, c.body});
    EXPECT_EQ(error_of("unattended_pair", {{"code", "abc-def-gh"}, {"alias", "PC"}}), c.answer) << c.status;
    EXPECT_EQ(call("unattended_is_paired").value(), Json(nullptr));
    EXPECT_EQ(tuvra::load_device_token(tuvra::device_token_coordinates()).value(), std::nullopt);
  }
  // A code of the wrong form never reaches the backend.
  std::size_t requests = backend.requests().size();
  EXPECT_EQ(error_of("unattended_pair", {{"code", "ABCDEFGH12"}, {"alias", "PC"}}),
            "ungültiger Pairing-Code: Code muss Form XXX-XXX-XX haben (bekam \"ABCDEFGH12\")");
  EXPECT_EQ(error_of("unattended_pair", {{"code", "abc-def-gh"}, {"alias", " \t "}}),
            "ungültiger Pairing-Code: Gerätename darf nicht leer sein");
  EXPECT_EQ(backend.requests().size(), requests);

  backend.route("POST", "/api/devices/redeem", {201, R"({"token":"tok-9","deviceId":"dev-9","plan":"x"})"});
  EXPECT_EQ(call("unattended_pair", {{"code", " abc\u2013def\u2212gh "}, {"alias", "  Büro PC\n"}}).value(),
            Json("dev-9"));
  auto request = backend.requests().back();
  EXPECT_EQ(request.target, "/api/devices/redeem");
  EXPECT_EQ(request.body, R"({"code":"ABC-DEF-GH","alias":"Büro PC"})");
  EXPECT_EQ(request.headers["content-type"], "application/json");
  EXPECT_EQ(tuvra::test::read_file(data() / "device_id.txt"), "dev-9");
  EXPECT_EQ(tuvra::load_device_token(tuvra::device_token_coordinates()).value(),
            std::optional<std::string>("tok-9"));
  EXPECT_EQ(call("unattended_is_paired").value(), Json("dev-9"));
}

TEST_F(UnattendedNetTest, UnpairingRevokesWhereItCanAndAlwaysForgets) {
  // Never paired: no request, success.
  EXPECT_EQ(call("unattended_unpair").value(), Json(nullptr));
  EXPECT_TRUE(backend.requests().empty());

  // A token without an identifier: no request, the token goes.
  store_token();
  EXPECT_EQ(call("unattended_unpair").value(), Json(nullptr));
  EXPECT_TRUE(backend.requests().empty());
  EXPECT_EQ(tuvra::load_device_token(tuvra::device_token_coordinates()).value(), std::nullopt);

  // Paired: the revoke carries the credentials, whatever the backend answers.
  store_id();
  store_token();
  backend.route("DELETE", "/api/devices/dev-7", {500, "nope"});
  EXPECT_EQ(call("unattended_unpair").value(), Json(nullptr));
  ASSERT_EQ(backend.requests().size(), 1u);
  auto request = backend.requests()[0];
  EXPECT_EQ(request.method, "DELETE");
  EXPECT_EQ(request.target, "/api/devices/dev-7");
  EXPECT_EQ(request.headers["authorization"], "Bearer tok-7");
  EXPECT_EQ(request.headers["x-tuvra-device-id"], "dev-7");
  EXPECT_FALSE(fs::exists(data() / "device_id.txt"));
  EXPECT_EQ(tuvra::load_device_token(tuvra::device_token_coordinates()).value(), std::nullopt);

  // An identifier cannot leave its path segment.
  ASSERT_TRUE(tuvra::write_device_id(data(), "../x?y").has_value());
  store_token();
  EXPECT_EQ(call("unattended_unpair").value(), Json(nullptr));
  ASSERT_EQ(backend.requests().size(), 2u);
  EXPECT_EQ(backend.requests()[1].target, "/api/devices/%2E%2E%2Fx%3Fy");

  // A backend that cannot be reached: the local data still goes.
  store_id();
  store_token();
  std::string gone;
  {
    tuvra::test::TestBackend ended;
    gone = ended.ws_url();
  }
  ::setenv("TUVRA_BACKEND_WS", gone.c_str(), 1);
  EXPECT_EQ(call("unattended_unpair").value(), Json(nullptr));
  EXPECT_FALSE(fs::exists(data() / "device_id.txt"));

  // A refused backend address deletes nothing.
  store_id();
  ::unsetenv("TUVRA_ALLOW_INSECURE");
  EXPECT_TRUE(error_of("unattended_unpair").starts_with("Unsicheres Backend-URL abgelehnt"));
  EXPECT_TRUE(fs::exists(data() / "device_id.txt"));
}

TEST_F(UnattendedNetTest, FeedbackIsPostedWithTheDeviceCredentials) {
  Json args = {{"category", "praise"}, {"rating", 5}, {"body", "  Danke schön \n"}};
  EXPECT_EQ(error_of("unattended_submit_feedback", args), "Gerät nicht gepaart");
  EXPECT_TRUE(backend.requests().empty());

  pair();
  backend.route("POST", "/api/feedback", {204, ""});
  EXPECT_EQ(call("unattended_submit_feedback", args).value(), Json(nullptr));
  ASSERT_EQ(backend.requests().size(), 1u);
  auto request = backend.requests()[0];
  EXPECT_EQ(request.body, R"({"body":"Danke schön","category":"praise","rating":5,"source":"sharer"})");
  EXPECT_EQ(request.headers["authorization"], "Bearer tok-7");
  EXPECT_EQ(request.headers["x-tuvra-device-id"], "dev-7");
  EXPECT_EQ(request.headers["content-type"], "application/json");

  std::string body;
  for (int i = 0; i < 250; ++i) body += "ä";
  backend.route("POST", "/api/feedback", {403, body});
  std::string first200;
  for (int i = 0; i < 200; ++i) first200 += "ä";
  EXPECT_EQ(error_of("unattended_submit_feedback", args), "Backend 403: " + first200);

  // Answers far over the 64 KiB the program reads keep their status.
  const std::string mebibyte(1 << 20, ' ');
  backend.route("POST", "/api/feedback", {200, mebibyte});
  EXPECT_EQ(error_of("unattended_submit_feedback", args), "<success null>");
  backend.route("POST", "/api/feedback", {503, body + mebibyte});
  EXPECT_EQ(error_of("unattended_submit_feedback", args), "Backend 503: " + first200);
}

}  // namespace
