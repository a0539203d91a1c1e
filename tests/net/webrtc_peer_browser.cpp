// ctest-timeout: 300
// The peer adapter against a real browser: headless Chromium runs the viewer
// page inside a network namespace of this test that has only "lo".
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

#include "media/encoder.hpp"
#include "media/rtcp_reader.hpp"
#include "media/rtp_writer.hpp"
#include "peer/webrtc_peer.hpp"
#include "rt/timeout.hpp"
#include "session/data_channels.hpp"
#include "support/door.hpp"
#include "support/loopback_peer.hpp"
#include "support/netns_environment.hpp"
#include "support/viewer_link.hpp"
#include "support/viewer_page.hpp"

using namespace std::chrono_literals;
using tuvra::json::Json;
namespace test = tuvra::test;
using namespace tuvra;

namespace {

template <class T>
class Inbox {
 public:
  void push(T v) {
    {
      std::lock_guard lock(mutex_);
      items_.push_back(std::move(v));
    }
    cv_.notify_all();
  }
  std::vector<T> take() {
    std::lock_guard lock(mutex_);
    std::vector<T> out(items_.begin(), items_.end());
    items_.clear();
    return out;
  }
  std::vector<T> all() const {
    std::lock_guard lock(mutex_);
    return {seen_.begin(), seen_.end()};
  }
  template <class Pred>
  bool wait_for(Pred pred, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return pred(items_); });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<T> items_;
  std::deque<T> seen_;
};

// Everything the peer reports, recorded in order.
struct Reports {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<IceConnectionState> states;
  std::vector<bool> types;
  std::vector<Json> candidates;  // relay payloads, all of them
  std::deque<Json> unsent;       // not yet given to the viewer
  std::vector<std::string> failures;

  template <class Pred>
  bool wait(Pred pred, std::chrono::milliseconds limit = test::kPatience) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, limit, pred);
  }
  bool saw(IceConnectionState s) { return std::find(states.begin(), states.end(), s) != states.end(); }
  // The stack may go from checking straight to completed.
  bool up() { return saw(IceConnectionState::Connected) || saw(IceConnectionState::Completed); }
};

class PeerWithBrowser : public test::ViewerPageTest {
 protected:
  void TearDown() override {
    stop_video();
    if (peer) (void)rt::block_on(peer->close());
    peer.reset();
  }

  PeerOptions options() {
    PeerOptions o = test::loopback_peer_options();
    o.timings.rtcp_silence = 1500ms;
    o.timings.watchdog_tick = 100ms;
    // How long the stack may take to answer is not tested here: a loaded
    // machine has taken more than the default 10 s.
    o.timings.promise_limit = 60s;
    o.timings.candidate_limit = 60s;
    // A public address of its own, to be announced as server-reflexive.
    o.public_address = []() -> rt::Task<std::optional<IpAddress>> { co_return parse_ip("100.64.1.1"); };
    return o;
  }

  // Callbacks that write what the peer reports into `reports`.
  PeerCallbacks reporting_callbacks() {
    PeerCallbacks c;
    c.on_local_candidate = [this](Json payload) {
      std::lock_guard lock(reports.mutex);
      reports.candidates.push_back(payload);
      reports.unsent.push_back(std::move(payload));
      reports.cv.notify_all();
    };
    c.on_ice_state = [this](IceConnectionState s) {
      std::lock_guard lock(reports.mutex);
      reports.states.push_back(s);
      reports.cv.notify_all();
    };
    c.on_connection_type = [this](bool relayed) {
      std::lock_guard lock(reports.mutex);
      reports.types.push_back(relayed);
      reports.cv.notify_all();
    };
    c.on_failure = [this](std::string reason) {
      std::lock_guard lock(reports.mutex);
      reports.failures.push_back(std::move(reason));
      reports.cv.notify_all();
    };
    return c;
  }

  void make_peer(PeerOptions o, PeerCallbacks callbacks) {
    auto created = rt::block_on(WebRtcPeer::create({}, std::move(o), std::move(callbacks)));
    ASSERT_TRUE(created) << created.error();
    peer = *created;
  }
  void make_peer(PeerOptions o) { make_peer(std::move(o), reporting_callbacks()); }
  void refuses_mismatched_viewer(bool channels_open_first);
  // A peer whose viewer's channels are routed into these queues.
  void make_peer(PeerOptions o, rt::Sender<InputCommand> input_tx, rt::Sender<FilesMessage> files_tx) {
    auto callbacks = reporting_callbacks();
    callbacks.on_data_channel =
        route_data_channels(std::move(input_tx), std::move(files_tx), callbacks.files_channel);
    make_peer(std::move(o), std::move(callbacks));
  }

  // Offer from the viewer, answer from the peer, then candidates both ways
  // until the viewer's ICE is connected.
  std::string negotiate(const std::string& viewer_options,
                        const std::function<std::string(std::string)>& edit = {}) {
    std::string offer = eval("viewer.start(" + viewer_options + ")");
    if (edit) offer = edit(offer);
    auto answer = rt::block_on(peer->set_remote_offer(offer));
    EXPECT_TRUE(answer) << answer.error();
    if (!answer) return {};
    eval("viewer.answer(" + Json(*answer).dump() + ")");
    return *answer;
  }

  // Exchanges candidates until pred holds or `limit` has passed.
  bool pump(const std::function<bool()>& pred, std::chrono::milliseconds limit = test::kPatience) {
    return test::eventually(
        [&] {
          std::vector<Json> ours;
          {
            std::lock_guard lock(reports.mutex);
            ours.assign(reports.unsent.begin(), reports.unsent.end());
            reports.unsent.clear();
          }
          for (auto& payload : ours) eval("viewer.addCandidate(" + payload["candidate"].dump() + ")");
          for (auto& c : eval("viewer.takeCandidates()")) {
            IceCandidateInit init{c.value("candidate", ""), std::nullopt, std::nullopt, std::nullopt};
            if (c.contains("sdpMid") && c["sdpMid"].is_string())
              init.sdp_mid = c["sdpMid"].get<std::string>();
            if (c.contains("sdpMLineIndex") && c["sdpMLineIndex"].is_number()) {
              init.sdp_mline_index = c["sdpMLineIndex"].get<std::uint16_t>();
            }
            auto added = rt::block_on(peer->add_ice_candidate(init));
            EXPECT_TRUE(added) << added.error();
          }
          return pred();
        },
        limit, 50ms);
  }

  // Encodes a changing picture at about 30 frames per second into the track.
  void start_video(std::uint32_t width, std::uint32_t height) {
    video_running = true;
    video_thread = std::thread([this, width, height] {
      auto encoder = Vp8Encoder::create(width, height, 1000);
      ASSERT_TRUE(encoder) << encoder.error();
      auto state = make_packetizer(std::make_shared<Vp8Payloader>());
      auto track = peer->video_track();
      std::vector<std::uint8_t> frame(std::size_t{width} * height * 4);
      auto start = std::chrono::steady_clock::now();
      for (std::uint64_t n = 0; video_running; ++n) {
        for (std::size_t i = 0; i < frame.size(); i += 4) {
          frame[i] = 40;                                                 // B
          frame[i + 1] = static_cast<std::uint8_t>(n * 3);               // G
          frame[i + 2] = static_cast<std::uint8_t>(200 + (i / 4) % 50);  // R
          frame[i + 3] = 255;
        }
        if (keyframe_requests.exchange(false)) encoder->force_keyframe = true;
        auto pts = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start)
                .count());
        auto packets = encoder->encode_bgra(frame, pts);
        ASSERT_TRUE(packets) << packets.error();
        for (auto& p : *packets) {
          auto rtp = packetize_frame(state, pts, p.data);
          ASSERT_TRUE(rtp);
          for (auto& packet : *rtp) {
            auto written = rt::block_on(track->write_rtp(std::move(packet)));
            if (!written) ++write_failures;
          }
        }
        ++frames_written;
        std::this_thread::sleep_for(33ms);
      }
    });
  }
  void stop_video() {
    video_running = false;
    if (video_thread.joinable()) video_thread.join();
  }

  // Reads RTCP in the background into counters.
  struct RtcpSeen {
    // compounds: every RTCP compound read, whatever it holds.
    std::atomic<int> compounds{0}, receiver_reports{0}, keyframe_requests{0}, rembs{0}, nacks{0};
    std::atomic<bool> ended{false};
  };
  std::shared_ptr<RtcpSeen> read_rtcp() {
    auto seen = std::make_shared<RtcpSeen>();
    rt::spawn(
        [sender = peer->rtp_sender(), seen, this]() -> rt::Task<void> {
          for (;;) {
            auto batch = co_await sender->read_rtcp();
            if (!batch) break;
            ++seen->compounds;
            for (auto& p : *batch) {
              if (std::holds_alternative<RtcpReceiverReport>(p)) ++seen->receiver_reports;
              if (std::holds_alternative<RtcpPli>(p) || std::holds_alternative<RtcpFir>(p)) {
                ++seen->keyframe_requests;
                keyframe_requests = true;
              }
              if (std::holds_alternative<RtcpRemb>(p)) ++seen->rembs;
              if (std::holds_alternative<RtcpNack>(p)) ++seen->nacks;
            }
          }
          seen->ended = true;
        },
        "test-rtcp");
    return seen;
  }

  std::shared_ptr<WebRtcPeer> peer;
  Reports reports;
  std::atomic<bool> video_running{false};
  std::atomic<bool> keyframe_requests{false};
  std::atomic<int> write_failures{0};
  std::atomic<int> frames_written{0};
  std::thread video_thread;
};

TEST_F(PeerWithBrowser, BrowserDecodesOurVideoAndTalksOnBothChannels) {
  auto [input_tx, input_rx] = rt::channel<InputCommand>(256);
  auto [files_tx, files_rx] = rt::channel<FilesMessage>(kFilesQueueCapacity);
  make_peer(options(), std::move(input_tx), std::move(files_tx));

  auto before = rt::block_on(send_file_event(*peer, FileAccept{"x"}));
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error(), kFilesChannelNotOpen);

  auto rtcp = read_rtcp();
  start_video(640, 360);
  std::string answer = negotiate("{insertable: true}");
  EXPECT_NE(answer.find("a=msid:tuvra video"), std::string::npos) << answer;
  EXPECT_EQ(answer.find("transport-cc"), std::string::npos) << answer;

  ASSERT_TRUE(pump([&] { return eval("viewer.pc.iceConnectionState") == "connected"; }))
      << "viewer ICE states: " << eval("viewer.iceStates").dump();
  ASSERT_TRUE(reports.wait([&] { return reports.up() && !reports.types.empty(); }))
      << "no connected state or connection type from the peer";
  {
    std::lock_guard lock(reports.mutex);
    EXPECT_EQ(reports.types, std::vector<bool>{false}) << "host candidates on both ends are p2p";
    EXPECT_TRUE(reports.failures.empty());
    // Every host candidate is followed by a stand-in for the public address.
    bool host = false, srflx = false;
    for (auto& p : reports.candidates) {
      EXPECT_EQ(p["candidate"]["sdpMid"], "");
      EXPECT_EQ(p["candidate"]["sdpMLineIndex"], 0);
      EXPECT_TRUE(p["candidate"]["usernameFragment"].is_null());
      std::string c = p["candidate"]["candidate"];
      host = host || c.find(" 127.0.0.1 ") != std::string::npos;
      srflx = srflx || (c.find(" 100.64.1.1 ") != std::string::npos &&
                        c.find("typ srflx raddr 127.0.0.1") != std::string::npos);
    }
    EXPECT_TRUE(host && srflx) << Json(reports.candidates).dump();
  }

  // Video: VP8, decoded, with our stream and track ids. The frames come from
  // this test's own encoder, a few a second on a loaded machine.
  ASSERT_TRUE(test::eventually(
      [&] {
        auto s = eval("viewer.stats()");
        return s["inbound"].is_object() && s["inbound"].value("framesDecoded", 0) >= 30;
      },
      90s))
      << frames_written << " frames written; " << eval("viewer.stats()").dump();
  auto stats = eval("viewer.stats()");
  EXPECT_EQ(stats["codec"].value("mimeType", ""), "video/VP8");
  EXPECT_EQ(stats["inbound"].value("frameWidth", 0), 640);
  EXPECT_EQ(stats["inbound"].value("frameHeight", 0), 360);
  EXPECT_EQ(eval("viewer.streamIds"), Json::array({"tuvra"}));
  // Browsers give remote tracks ids of their own; the msid line still names ours.
  EXPECT_NE(eval("viewer.pc.remoteDescription.sdp").get<std::string>().find("a=msid:tuvra video"),
            std::string::npos);
  EXPECT_EQ(write_failures.load(), 0);

  // RTCP: receiver reports and REMB arrive; dropped frames make the viewer ask for a keyframe.
  ASSERT_TRUE(test::eventually([&] { return rtcp->receiver_reports > 0 && rtcp->rembs > 0; }))
      << "RR " << rtcp->receiver_reports << " REMB " << rtcp->rembs;
  int before_drop = rtcp->keyframe_requests;
  eval("viewer.dropNext = 5");
  EXPECT_TRUE(test::eventually([&] { return rtcp->keyframe_requests > before_drop; }))
      << "no PLI or FIR after dropped frames";

  // Data channels, viewer to sharer: routed by label, in arrival order. The
  // first event is no move: a move still unread when the next one arrives
  // gives way to it.
  eval("viewer.waitOpen('input')");
  eval("viewer.waitOpen('files')");
  eval(R"(viewer.send('input', '{"kind":"scroll","dx":120,"dy":-240}'))");
  eval(
      R"(viewer.sendBytes('input', Array.from(new TextEncoder().encode('{"kind":"mouse-move","x":0.1,"y":0.2}'))))");
  eval(R"(viewer.send('input', '{"kind":"mouse-move","x":0.5,"y":0.25}x'))");
  auto first = rt::block_on(input_rx.recv());
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, InputCommand::apply(InputEvent::Scroll{120, -240}));
  auto second = rt::block_on(input_rx.recv());
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, InputCommand::apply(InputEvent::MouseMove{0.1, 0.2})) << "binary input counts like text";

  eval(R"(viewer.send('files', '{"type":"offer"}'))");
  eval(R"(viewer.send('files', '{"kind":"file-done","id":"t1"}'))");
  eval("viewer.sendBytes('files', [1, 2, 3])");
  eval("viewer.sendPattern('files', 64, 16384)");
  auto event = rt::block_on(files_rx.recv());
  ASSERT_TRUE(event);
  EXPECT_EQ(*event, FilesMessage{FilesMessage::Event{FileDone{"t1"}}})
      << "a text that is no file event is dropped";
  auto three = rt::block_on(files_rx.recv());
  ASSERT_TRUE(three);
  EXPECT_EQ(*three, (FilesMessage{FilesMessage::Chunk{{1, 2, 3}}}));
  for (int k = 0; k < 64; ++k) {
    auto chunk = rt::block_on(files_rx.recv());
    ASSERT_TRUE(chunk);
    auto& bytes = std::get<FilesMessage::Chunk>(chunk->value).bytes;
    ASSERT_EQ(bytes.size(), 16384u);
    for (std::size_t i = 0; i < bytes.size(); i += 4097) {
      ASSERT_EQ(bytes[i], static_cast<std::uint8_t>(k + i)) << "chunk " << k << " out of order or damaged";
    }
  }

  // Sharer to viewer on "files": an event and 1 MiB in 16 KiB chunks.
  ASSERT_TRUE(rt::block_on(send_file_event(*peer, FileAccept{"t1"})));
  std::uint32_t hash = 0x811c9dc5;
  for (int k = 0; k < 64; ++k) {
    std::vector<std::uint8_t> chunk(16384);
    for (std::size_t i = 0; i < chunk.size(); ++i) {
      chunk[i] = static_cast<std::uint8_t>(k * 7 + i);
      hash = (hash ^ chunk[i]) * 0x01000193u;
    }
    auto sent = rt::block_on(send_file_chunk(*peer, std::move(chunk)));
    ASSERT_TRUE(sent) << sent.error();
  }
  ASSERT_TRUE(test::eventually([&] { return eval("viewer.summary('files').binary") == 64; }))
      << eval("viewer.summary('files')").dump();
  auto summary = eval("viewer.summary('files')");
  EXPECT_EQ(summary["texts"], Json::array({R"({"kind":"file-accept","id":"t1"})"}));
  EXPECT_EQ(summary["bytes"], 64 * 16384);
  EXPECT_EQ(summary["hash"].get<std::uint32_t>(), hash);

  // The viewer closes "input": one release-all.
  eval("viewer.close('input')");
  auto release = rt::block_on(rt::timeout(10s, input_rx.recv()));
  ASSERT_TRUE(release && *release) << "no release-all after the input channel closed";
  EXPECT_TRUE((*release)->is_release_all());

  // Closing: no further ICE state, RTCP reading ends, and once the peer is
  // released the queues close.
  std::size_t states_before;
  {
    std::lock_guard lock(reports.mutex);
    states_before = reports.states.size();
  }
  stop_video();
  ASSERT_TRUE(rt::block_on(peer->close()));
  EXPECT_TRUE(test::eventually([&] { return rtcp->ended.load(); })) << "the RTCP reader did not end";
  // A check that nothing happens: a late state change would be reported by now.
  std::this_thread::sleep_for(300ms);
  {
    std::lock_guard lock(reports.mutex);
    EXPECT_EQ(reports.states.size(), states_before) << "a closed peer reported an ICE state";
  }
  auto after_close = rt::block_on(peer->video_track()->write_rtp(RtpPacket(20, 0x80)));
  ASSERT_TRUE(after_close) << "writes after close are dropped quietly: " << after_close.error();
  EXPECT_EQ(*after_close, RtpWrite::Dropped) << "nothing leaves a closed peer";
  peer.reset();
  auto input_end = rt::block_on(rt::timeout(5s, input_rx.recv()));
  ASSERT_TRUE(input_end) << "the input queue must close with the peer";
  EXPECT_FALSE(*input_end);
  auto files_end = rt::block_on(rt::timeout(5s, files_rx.recv()));
  ASSERT_TRUE(files_end) << "the files queue must close with the peer";
  EXPECT_FALSE(*files_end);
}

// A viewer whose offer names another certificate is refused: the peer
// reports it, the viewer sees its channels close, it decodes no video, and
// nothing it sends is acted on: no input, no file message, no RTCP.
// `channels_open_first` holds our certificate check, as a busy machine may,
// until the viewer's channels are open, it has sent on them and it has sent
// RTCP.
void PeerWithBrowser::refuses_mismatched_viewer(bool channels_open_first) {
  auto [input_tx, input_rx] = rt::channel<InputCommand>(256);
  auto [files_tx, files_rx] = rt::channel<FilesMessage>(kFilesQueueCapacity);
  test::HeldDoor check;
  PeerOptions o = options();
  if (channels_open_first) test::hold_certificate_check(o, check.shared());
  make_peer(std::move(o), std::move(input_tx), std::move(files_tx));
  auto rtcp = read_rtcp();
  start_video(320, 240);
  negotiate("{}", test::mismatched_certificate);
  if (channels_open_first) {
    ASSERT_TRUE(pump([&] {
      return eval("viewer.channels.input.readyState") == "open" &&
             eval("viewer.channels.files.readyState") == "open";
    })) << "the viewer's channels never opened";
    ASSERT_TRUE(test::eventually([&] { return check->arrived() == 1; }))
        << "the certificate check never came";
    eval(R"(viewer.send('input', '{"kind":"mouse-move","x":0.5,"y":0.5}'))");
    eval(
        R"(viewer.send('files', '{"kind":"file-offer","id":"v-1","name":"a.txt","size":3,"mime":"text/plain"}'))");
    eval("viewer.sendBytes('files', [1, 0, 0, 0, 0, 0, 0, 0, 7, 8, 9])");
    // Out of the viewer's hands before the check goes on.
    ASSERT_TRUE(test::eventually([&] {
      return eval("viewer.channels.input.bufferedAmount + viewer.channels.files.bufferedAmount") == 0;
    }));
    // And its RTCP: with its channels quiet, what it sends now is RTCP.
    const int sent = eval("viewer.packetsSent()").get<int>();
    ASSERT_TRUE(test::eventually([&] { return eval("viewer.packetsSent()").get<int>() >= sent + 5; }))
        << "the viewer sent no RTCP while the check waited";
    EXPECT_EQ(check->waiting(), 1);
    check->open();
  }
  pump([&] {
    std::lock_guard lock(reports.mutex);
    return !reports.failures.empty();
  });
  {
    std::lock_guard lock(reports.mutex);
    EXPECT_EQ(reports.failures, std::vector<std::string>{std::string(kDtlsMismatchReason)});
  }
  // Our side stops; whatever the viewer still manages to send is dropped.
  EXPECT_TRUE(test::eventually([&] { return eval("viewer.channels.input.readyState") != "open"; }))
      << "the refused viewer's input channel stays open";
  eval("try { viewer.send('input', '{\"kind\":\"mouse-move\",\"x\":0.5,\"y\":0.5}') } catch (e) {}; true");
  auto stats = eval("viewer.stats()");
  EXPECT_TRUE(!stats["inbound"].is_object() || stats["inbound"].value("framesDecoded", 0) == 0)
      << "a refused viewer decoded video: " << stats.dump();

  // Once the peer is gone, its queues and its RTCP end, after whatever they held.
  stop_video();
  ASSERT_TRUE(rt::block_on(peer->close()));
  peer.reset();
  auto input = rt::block_on(rt::timeout(test::kPatience, input_rx.recv()));
  ASSERT_TRUE(input) << "the input queue did not close with the peer";
  EXPECT_FALSE(*input) << "input from a refused viewer reached the queue";
  auto files = rt::block_on(rt::timeout(test::kPatience, files_rx.recv()));
  ASSERT_TRUE(files) << "the files queue did not close with the peer";
  EXPECT_FALSE(*files) << "a file message from a refused viewer reached the queue";
  ASSERT_TRUE(test::eventually([&] { return rtcp->ended.load(); })) << "the RTCP reader did not end";
  EXPECT_EQ(rtcp->compounds.load(), 0) << "RTCP from a refused viewer reached the reader";
}

TEST_F(PeerWithBrowser, ViewerWhoseCertificateDoesNotMatchItsOfferIsRefused) {
  refuses_mismatched_viewer(false);
}

TEST_F(PeerWithBrowser, ViewerWhoseChannelsOpenedBeforeTheCheckSeesThemClose) {
  refuses_mismatched_viewer(true);
}

TEST_F(PeerWithBrowser, SilentViewerIsReportedDisconnected) {
  make_peer(options());
  auto rtcp = read_rtcp();
  start_video(320, 240);
  negotiate("{}");
  ASSERT_TRUE(pump([&] {
    std::lock_guard lock(reports.mutex);
    return reports.up() && rtcp->receiver_reports > 0;
  }));
  // The viewer goes away without a word our ICE would notice.
  eval("viewer.stop()");
  EXPECT_TRUE(reports.wait([&] { return reports.saw(IceConnectionState::Disconnected); }))
      << "no disconnected report after the viewer's RTCP stopped";
}

}  // namespace
