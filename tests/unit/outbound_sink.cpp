/*
 * Tests OutboundSink, which sends frames either into the ad-hoc queue of Outgoing or into the
 * unattended heartbeat queue of HeartbeatOutbound. send_relay puts the same relay text on either,
 * and send_telemetry reaches only the backend. The ICE callbacks take the sink installed in a
 * shared OutboundSinkState and log instead of failing when none is installed, the callback is
 * stale or a queue is closed. Each queue holds 16 items, so a full queue can be built by hand.
 */
#include <gtest/gtest.h>

#include <future>

#include "media/stream_counters.hpp"
#include "session/outbound.hpp"
#include "session/signaling.hpp"
#include "support/debug_log_capture.hpp"
#include "support/patience.hpp"
#include "unattended/heartbeat.hpp"

namespace {

using tuvra::HeartbeatOutbound;
using tuvra::OutboundSink;
using tuvra::Outgoing;
using tuvra::OutgoingBackendFrame;
using tuvra::json::Json;

// value() throws when serialization fails, so such a frame ends the test with an exception.
std::string text_of(const Outgoing& frame) { return tuvra::serialize_outgoing(frame).value(); }
std::string text_of(const HeartbeatOutbound& item) {
  // std::get throws unless the heartbeat item holds a Frame.
  return tuvra::serialize_outgoing_backend_frame(std::get<HeartbeatOutbound::Frame>(item.item).frame).value();
}

class OutboundSinkTest : public ::testing::Test {
 protected:
  std::pair<rt::Sender<Outgoing>, rt::Receiver<Outgoing>> adhoc_queue = rt::channel<Outgoing>(16);
  std::pair<rt::Sender<HeartbeatOutbound>, rt::Receiver<HeartbeatOutbound>> heartbeat_queue =
      rt::channel<HeartbeatOutbound>(16);
  OutboundSink adhoc{OutboundSink::Adhoc{adhoc_queue.first}};
  OutboundSink unattended{OutboundSink::Unattended{heartbeat_queue.first}};
  // The state starts with no sink installed, as the first ICE candidate test relies on.
  std::shared_ptr<tuvra::OutboundSinkState> state = std::make_shared<tuvra::OutboundSinkState>();
  std::shared_ptr<tuvra::StreamCountersState> bytes = std::make_shared<tuvra::StreamCountersState>();
  tuvra::test::DebugLogCapture log;
};

TEST_F(OutboundSinkTest, RelayReachesEitherConnectionAsTheSameText) {
  Json payload = {{"kind", "sdp"}, {"sdp", "v=0"}};
  ASSERT_TRUE(rt::block_on(tuvra::send_relay(adhoc, payload)).has_value());
  ASSERT_TRUE(rt::block_on(tuvra::send_relay(unattended, payload)).has_value());
  std::string on_signaling = text_of(adhoc_queue.second.try_recv().value());
  std::string on_backend = text_of(heartbeat_queue.second.try_recv().value());
  EXPECT_EQ(on_signaling, R"({"type":"relay","payload":{"kind":"sdp","sdp":"v=0"}})");
  EXPECT_EQ(on_backend, on_signaling);
}

TEST_F(OutboundSinkTest, TelemetryGoesOnlyToTheBackend) {
  OutgoingBackendFrame ended{OutgoingBackendFrame::ConnectionEnded{42}};
  EXPECT_TRUE(rt::block_on(tuvra::send_telemetry(adhoc, ended)).has_value());
  // Telemetry through the ad-hoc sink succeeds but queues nothing.
  EXPECT_EQ(adhoc_queue.second.size(), 0u);
  EXPECT_TRUE(rt::block_on(tuvra::send_telemetry(unattended, ended)).has_value());
  EXPECT_EQ(text_of(heartbeat_queue.second.try_recv().value()),
            R"({"type":"connection-ended","bytesRelayed":42})");
}

TEST_F(OutboundSinkTest, ClosedQueuesGiveTheirTexts) {
  { auto gone = std::move(adhoc_queue.second); }
  { auto gone = std::move(heartbeat_queue.second); }
  // Dropping the receivers above closes both channels; each error names the sink kind and whether
  // it was relay or telemetry.
  EXPECT_EQ(rt::block_on(tuvra::send_relay(adhoc, Json::object())).error(),
            "adhoc relay send: channel closed");
  EXPECT_EQ(rt::block_on(tuvra::send_relay(unattended, Json::object())).error(),
            "unattended relay send: channel closed");
  EXPECT_EQ(
      rt::block_on(tuvra::send_telemetry(unattended, {OutgoingBackendFrame::ConnectionEnded{0}})).error(),
      "unattended telemetry send: channel closed");
  // Telemetry through the ad-hoc sink still succeeds: nothing is sent.
  EXPECT_TRUE(
      rt::block_on(tuvra::send_telemetry(adhoc, {OutgoingBackendFrame::ConnectionEnded{0}})).has_value());
}

TEST_F(OutboundSinkTest, LocalCandidateWithoutSinkIsDroppedForGood) {
  // With no sink installed the candidate is logged and dropped, and installing a sink afterwards
  // does not send it.
  rt::block_on(tuvra::on_local_ice_candidate({{"kind", "ice"}}, state));
  EXPECT_TRUE(log.has_line("[local-ice] no outbound sink — dropping candidate"));
  rt::block_on(tuvra::install_outbound_sink(*state, adhoc));
  EXPECT_EQ(adhoc_queue.second.size(), 0u);

  rt::block_on(tuvra::on_local_ice_candidate({{"kind", "ice"}}, state));
  EXPECT_EQ(text_of(adhoc_queue.second.try_recv().value()), R"({"type":"relay","payload":{"kind":"ice"}})");

  { auto gone = std::move(adhoc_queue.second); }
  rt::block_on(tuvra::on_local_ice_candidate({{"kind", "ice"}}, state));
  EXPECT_TRUE(log.has_line("[local-ice] send err: adhoc relay send: channel closed"));
}

TEST_F(OutboundSinkTest, ConnectionStartedReportsOnlyForTheCurrentSession) {
  // Epoch 7 is the current connection, so the callback for epoch 6 is stale and reports nothing.
  bytes->epoch.store(7);
  rt::block_on(tuvra::install_outbound_sink(*state, unattended));
  rt::block_on(tuvra::on_ice_connected(6, bytes, state, true));
  EXPECT_TRUE(log.has_line("[ice-connected] stale callback — telemetry start skipped"));
  EXPECT_EQ(heartbeat_queue.second.size(), 0u);

  // The flag chooses the reported type: true gives relay, false gives p2p.
  rt::block_on(tuvra::on_ice_connected(7, bytes, state, true));
  rt::block_on(tuvra::on_ice_connected(7, bytes, state, false));
  EXPECT_EQ(text_of(heartbeat_queue.second.try_recv().value()),
            R"({"type":"connection-started","connectionType":"relay"})");
  EXPECT_EQ(text_of(heartbeat_queue.second.try_recv().value()),
            R"({"type":"connection-started","connectionType":"p2p"})");

  { auto gone = std::move(heartbeat_queue.second); }
  rt::block_on(tuvra::on_ice_connected(7, bytes, state, true));
  EXPECT_TRUE(log.has_line("[ice-connected] telemetry start: unattended telemetry send: channel closed"));
}

TEST_F(OutboundSinkTest, AdhocClearLeavesAnUnattendedSink) {
  // clear_adhoc_outbound_sink removes only an ad-hoc sink; an unattended one stays installed.
  rt::block_on(tuvra::install_outbound_sink(*state, unattended));
  rt::block_on(tuvra::clear_adhoc_outbound_sink(*state));
  auto kept = rt::block_on(tuvra::copy_outbound_sink(*state));
  ASSERT_TRUE(kept && kept->unattended());
  rt::block_on(tuvra::install_outbound_sink(*state, adhoc));
  rt::block_on(tuvra::clear_adhoc_outbound_sink(*state));
  EXPECT_FALSE(rt::block_on(tuvra::copy_outbound_sink(*state)).has_value());
}

// A send that waits for room holds no lock: the sink can be cleared meanwhile,
// and the frame still reaches the queue it was copied from.
TEST_F(OutboundSinkTest, WaitingSendDoesNotBlockTheSinkWriters) {
  rt::block_on(tuvra::install_outbound_sink(*state, adhoc));
  // Sixteen frames fill the ad-hoc queue to its capacity, so the next send must wait for room.
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(adhoc_queue.first.try_send(Outgoing{Outgoing::Confirm{true}}));
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto copied = std::make_shared<std::promise<bool>>();
  auto sink_copied = copied->get_future();
  Json bye_payload = {{"kind", "bye"}};
  rt::spawn([state = state, done, copied, bye_payload]() -> rt::Task<void> {
    auto sink = co_await tuvra::copy_outbound_sink(*state);
    copied->set_value(sink.has_value());
    if (!sink) co_return;
    (void)co_await tuvra::send_relay(*sink, bye_payload);
    done->store(true);
  });
  // The sink copy is awaited with a bound of kPatience. After the copy the task's send waits on
  // the full queue.
  ASSERT_EQ(sink_copied.wait_for(tuvra::test::kPatience), std::future_status::ready);
  ASSERT_TRUE(sink_copied.get()) << "the sender found no sink";
  EXPECT_FALSE(done->load()) << "sent into a full queue";
  // The clear would block here if the waiting send still held the state's lock.
  rt::block_on(tuvra::clear_adhoc_outbound_sink(*state));
  EXPECT_FALSE(rt::block_on(tuvra::copy_outbound_sink(*state)).has_value());
  // Taking the sixteen filler frames frees room, and the waiting bye arrives as the seventeenth.
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(adhoc_queue.second.try_recv().has_value());
  auto bye = adhoc_queue.second.recv_blocking();
  ASSERT_TRUE(bye.has_value());
  EXPECT_EQ(text_of(*bye), R"({"type":"relay","payload":{"kind":"bye"}})");
}

}  // namespace
