// ctest-timeout: 600
// A viewer that sends faster than the session takes its messages: headless
// Chromium floods the data channels inside a network namespace of this test
// that has only "lo", and this process's memory and threads stay bounded.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <thread>

#include "files/files_task.hpp"
#include "input/controller.hpp"
#include "input/task.hpp"
#include "peer/webrtc_peer.hpp"
#include "rt/oneshot.hpp"
#include "session/data_channels.hpp"
#include "support/fake_app.hpp"
#include "support/netns_environment.hpp"
#include "support/patience.hpp"
#include "support/process_stats.hpp"
#include "support/recording_engine.hpp"
#include "support/recording_logger.hpp"
#include "support/temp_dir.hpp"
#include "support/viewer_link.hpp"
#include "support/viewer_page.hpp"
#include "support/watched_task.hpp"

using namespace std::chrono_literals;
using namespace tuvra;
using json::Json;

namespace {

constexpr long kMiB = 1024;  // in KiB, as rss_kib() counts
constexpr int kFloodBytes = 64 << 20;
// What a flood may add to this process: a channel's bound (8 MiB) and a full
// files queue (256 chunks), with a wide margin for the stack's own buffers.
constexpr long kRssGrowthBound = 40 * kMiB;
constexpr int kMoves = 100'000;
// How often a viewer whose move has not come through moves on.
constexpr auto kMoveInterval = 1s;

// Where applied lines depart from moves to the right along the top row, each
// further than the one before.
std::optional<std::string> rightward_defect(const std::vector<std::string>& applied) {
  int last = -1;
  for (const auto& line : applied) {
    int x = -1, y = -1;
    if (std::sscanf(line.c_str(), "move %d,%d", &x, &y) != 2 || y != 0 || x <= last)
      return "\"" + line + "\" after a move to " + std::to_string(last) + ",0";
    last = x;
  }
  return std::nullopt;
}

// Records the highest value of a figure of this process while it runs.
class Peak {
 public:
  explicit Peak(std::function<long()> figure) : figure_(std::move(figure)) {
    high_ = figure_();
    thread_ = std::thread([this] {
      while (!stop_) {
        long now = figure_();
        if (now > high_) high_ = now;
        std::this_thread::sleep_for(10ms);
      }
    });
  }
  ~Peak() { stop(); }
  long stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return high_;
  }

 private:
  std::function<long()> figure_;
  std::atomic<bool> stop_{false};
  std::atomic<long> high_{0};
  std::thread thread_;
};

class ChannelBounds : public test::ViewerPageTest {
 protected:
  void SetUp() override {
    logger = &test::RecordingLogger::install();
    ASSERT_NO_FATAL_FAILURE(ViewerPageTest::SetUp());
  }
  void TearDown() override { end_session(); }

  // What start_streaming sets up for the channels: both queues, the
  // controller and the table, and their tasks.
  void start_session() {
    trace = std::make_shared<test::RecordingEngine::Shared>();
    link.emplace(*browser, page);
    auto [input_tx, input_rx] = rt::channel<InputCommand>(kInputQueueCapacity);
    auto [files_tx, files_rx] = rt::channel<FilesMessage>(kFilesQueueCapacity);
    PeerCallbacks callbacks;
    callbacks.on_local_candidate = link->candidate_handler();
    auto route = route_data_channels(std::move(input_tx), std::move(files_tx), callbacks.files_channel);
    callbacks.on_data_channel = [route = std::move(route), seen = seen_channels](
                                    std::shared_ptr<DataChannel> channel) -> rt::Task<void> {
      {
        std::lock_guard lock(seen->mutex);
        seen->channels.push_back(channel);
      }
      co_await route(std::move(channel));
    };
    auto created = rt::block_on(WebRtcPeer::create({}, test::loopback_peer_options(), std::move(callbacks)));
    ASSERT_TRUE(created) << created.error();
    peer = *created;
    input->lock_blocking()->controller = InputController::with_engine(
        std::make_unique<test::RecordingEngine>(trace), {0, 0, kMoves, 1}, false);
    auto table = std::make_shared<IncomingTransfers>(root.path() / "Morvik");
    *files->lock_blocking() = table;
    held_peer = peer;
    input_ended = test::spawn_watched(input_task(std::move(input_rx), input), "input");
    files_ended = test::spawn_watched(files_task(app, std::move(files_rx), files, peer), "files");
  }

  // As disconnect_streaming: the peer goes, its queues close, the tasks end.
  void end_session() {
    std::shared_ptr<WebRtcPeer> taken = std::exchange(held_peer, nullptr);
    if (!taken) return;
    EXPECT_TRUE(rt::block_on(taken->close()));
    taken.reset();
    peer.reset();
    link.reset();
    {
      std::lock_guard lock(seen_channels->mutex);
      seen_channels->channels.clear();
    }
    EXPECT_TRUE(test::eventually([&] { return input_ended->load() && files_ended->load(); }))
        << "the input and files tasks did not end with the peer";
    take_controller(*input->lock_blocking());
    files->lock_blocking()->reset();
  }

  // Where the channels stand on both sides, and what the session logged: a
  // failure that loses input names from this where it was lost.
  std::string record() {
    static constexpr const char* kStates[] = {"connecting", "open", "closing", "closed"};
    std::string out = "\nviewer: " + eval("viewer.channelRecord()").dump() + "\nsession's channels:";
    {
      std::lock_guard lock(seen_channels->mutex);
      for (const auto& channel : seen_channels->channels)
        out += " " + channel->label() + "=" + kStates[int(channel->ready_state())];
    }
    out += "\napplied input:";
    for (const auto& line : moves()) out += " [" + line + "]";
    out += "\nsession's log:";
    for (const auto& line : logger->lines()) out += "\n  " + line;
    return out;
  }

  // Moves the viewer's pointer to pixel x of the top row, and one pixel
  // further right each kMoveInterval, until the controller has applied the
  // latest move; x ends at that pixel. A technician's viewer keeps sending so
  // while its pointer moves, and a lone message may not come through alone.
  // A reset of a stream by the viewer that comes before all the data it
  // covers waits in the stack, and the stack carries it out only when a
  // message arrives after all of that data. Every message of the viewer that
  // arrives while a packet of that data is still to be resent waits with it:
  // once the resent packet has come, they go on only with the next message.
  bool move_until_applied(int& x) {
    const auto deadline = std::chrono::steady_clock::now() + test::kPatience;
    for (;;) {
      eval("viewer.send('input', JSON.stringify({kind: 'mouse-move', x: " + std::to_string(x) + ".5 / " +
           std::to_string(kMoves) + ", y: 0}))");
      const std::string wanted = "move " + std::to_string(x) + ",0";
      if (test::eventually([&] { return !moves().empty() && moves().back() == wanted; }, kMoveInterval))
        return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      ++x;
    }
  }

  // The viewer opens these channels; connected once every one is open.
  bool connect(const std::vector<std::string>& labels) {
    eval("viewer.stop()");
    return link->connect(*peer, "{channels: " + Json(labels).dump() + "}", [&] {
      for (const auto& label : labels) {
        if (eval("viewer.channels['" + label + "'].readyState") != "open") return false;
      }
      return true;
    });
  }

  // Whether the viewer's stack has sent everything the channel was given; a
  // channel that has closed sends nothing more.
  bool flood_sent(const std::string& label) {
    const std::string channel = "viewer.channels['" + label + "']";
    return test::eventually([&] {
      return eval(channel + ".bufferedAmount === 0 || " + channel + ".readyState === 'closed'") == true;
    });
  }

  std::vector<std::string> moves() {
    std::lock_guard lock(trace->mutex);
    return trace->trace;
  }
  bool logged(const std::string& line) {
    auto lines = logger->lines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

  test::RecordingLogger* logger = nullptr;
  test::TempDir root;
  std::shared_ptr<test::FakeApp> app = std::make_shared<test::FakeApp>();
  // The session's peer, as its session holds it.
  std::shared_ptr<WebRtcPeer> held_peer;
  std::shared_ptr<FileTransferState> files = std::make_shared<FileTransferState>();
  std::shared_ptr<InputControllerState> input = std::make_shared<InputControllerState>();
  std::shared_ptr<test::RecordingEngine::Shared> trace;
  std::shared_ptr<WebRtcPeer> peer;
  std::shared_ptr<std::atomic<bool>> input_ended, files_ended;
  std::optional<test::ViewerLink> link;
  // Every channel the session was handed, as the peer handed it over.
  struct SeenChannels {
    std::mutex mutex;
    std::vector<std::shared_ptr<DataChannel>> channels;
  };
  std::shared_ptr<SeenChannels> seen_channels = std::make_shared<SeenChannels>();
};

TEST_F(ChannelBounds, FileChunksWhileTheFilesTaskIsHeldBackCloseTheChannelAtItsBound) {
  int pointer = 1;
  start_session();
  ASSERT_TRUE(connect({"input", "files"})) << "channels not open";
  long before = test::rss_kib();
  Peak rss(test::rss_kib);
  Json flood;
  {
    // As pick_and_send_file's long send holds the files task back.
    auto held = files->lock_blocking();
    flood = eval("viewer.flood('files', " + std::to_string(kFloodBytes) + ", 16384)", 300s);
    EXPECT_LT(flood["sent"].get<long>(), kFloodBytes) << "the viewer was never stopped: " << flood.dump();
    // Our close has reached the viewer once its channel leaves "open".
    EXPECT_TRUE(test::eventually([&] { return eval("viewer.channels.files.readyState") != "open"; }))
        << "the files channel stayed " << eval("viewer.channels.files.readyState");
    // Input comes through while the files task is still held. The viewer's
    // own reset of the files stream, which answers our close, may wait in the
    // stack for the viewer's next message (see move_until_applied), and its
    // channel stays "closing" with the rest of the flood unsent until then.
    EXPECT_TRUE(move_until_applied(pointer)) << "input while the files task was held" << record();
    // Then the rest of the flood is sent, or dropped with the reset, while the
    // files task is still held, and what arrives counts in the peak.
    EXPECT_TRUE(flood_sent("files")) << record();
  }
  long grown = rss.stop() - before;
  std::printf("[ figures  ] files flood: %ld KiB sent before the channel closed, resident memory +%ld KiB\n",
              flood["sent"].get<long>() / 1024, grown);
  EXPECT_LT(grown, kRssGrowthBound) << "resident memory grew by " << grown / kMiB << " MiB";
  EXPECT_TRUE(
      logged("WARN tuvra_sharer::webrtc_peer: data channel files: unread messages passed 8388608 bytes; "
             "closing it"));
  // The rest of the session goes on: input still arrives.
  ++pointer;
  EXPECT_TRUE(move_until_applied(pointer)) << "input after the files task went on" << record();
  EXPECT_EQ(rightward_defect(moves()), std::nullopt);
}

TEST_F(ChannelBounds, AFloodOnAChannelOfAnotherLabelIsDropped) {
  start_session();
  ASSERT_TRUE(connect({"input", "files", "chat"})) << "channels not open";
  long before = test::rss_kib();
  Peak rss(test::rss_kib);
  auto flood = eval("viewer.flood('chat', " + std::to_string(kFloodBytes) + ", 16384)", 300s);
  EXPECT_EQ(flood, (Json{{"sent", kFloodBytes}, {"state", "open"}})) << "the channel stays open";
  // Once input sent after the whole flood has come through, so has the flood
  // (short of a packet lost on the way and sent again).
  EXPECT_TRUE(flood_sent("chat"));
  eval(R"(viewer.send('input', '{"kind":"mouse-move","x":0.000015,"y":0}'))");
  EXPECT_TRUE(test::eventually([&] { return moves().size() == 1; })) << "input after the flood";
  long grown = rss.stop() - before;
  std::printf("[ figures  ] flood on \"chat\": resident memory +%ld KiB\n", grown);
  EXPECT_LT(grown, kRssGrowthBound) << "resident memory grew by " << grown / kMiB << " MiB";
  EXPECT_TRUE(logged("WARN tuvra_sharer::webrtc_peer: unexpected data channel: chat"));
  EXPECT_EQ(eval("viewer.channels.chat.readyState"), "open");
}

// Threads of this process that belong to no pool: the pools' idle threads
// come and go with timing.
long steady_threads() {
  return test::threads_where(
      [](const std::string& name) { return name != "rt-blocking" && !name.starts_with("pool-"); });
}

// Where applied input departs from what a controller that applies every
// event makes of it: the applied lines must be those lines in their order,
// short only of moves that another move directly follows.
std::optional<std::string> coalescing_defect(const std::vector<std::string>& every,
                                             const std::vector<std::string>& applied) {
  auto is_move = [](const std::string& line) { return line.starts_with("move "); };
  std::size_t j = 0;
  for (std::size_t i = 0; i < every.size(); ++i) {
    if (j < applied.size() && applied[j] == every[i]) {
      ++j;
    } else if (!is_move(every[i]) || i + 1 == every.size() || !is_move(every[i + 1])) {
      return "line " + std::to_string(i) + " \"" + every[i] + "\" is missing or out of place (applied line " +
             std::to_string(j) + ": \"" + (j < applied.size() ? applied[j] : std::string("end")) + "\")";
    }
  }
  if (j != applied.size())
    return "applied line " + std::to_string(j) + " \"" + applied[j] + "\" was never sent";
  return std::nullopt;
}

// What a controller that keeps up makes of the flood: n moves across a
// screen n pixels wide, with a left click after every click_every of them.
std::vector<std::string> every_line_of_flood(int n, int click_every) {
  auto shared = std::make_shared<test::RecordingEngine::Shared>();
  auto controller = InputController::with_engine(std::make_unique<test::RecordingEngine>(shared),
                                                 {0, 0, std::uint32_t(n), 1}, false);
  for (int i = 0; i < n; ++i) {
    (void)controller->apply(InputCommand::apply(InputEvent::MouseMove{(i + 0.5) / n, 0.5}));
    if (click_every && (i + 1) % click_every == 0) {
      (void)controller->apply(InputCommand::apply(InputEvent::MouseButton{Button::Left, true}));
      (void)controller->apply(InputCommand::apply(InputEvent::MouseButton{Button::Left, false}));
    }
  }
  std::lock_guard lock(shared->mutex);
  return shared->trace;
}

// A viewer that opens a thousand channels of its own while it floods
// pointer moves faster than a slow X server takes them: the session keeps
// the channels it uses and a few more, gives back the threads of the rest,
// and its input stays open, in order and current.
TEST_F(ChannelBounds, AThousandChannelsAndAFloodOfMovesLeaveTheSessionItsInput) {
  constexpr int kExtraChannels = 1000;
  constexpr int kClickEvery = 10'000;
  // From measurement: a thousand refused channels add about 50 MiB here,
  // which the stack keeps until the peer ends.
  constexpr long kFloodRssBound = 200 * kMiB;
  // Channels the stack loses (see below) that may stay open. How many depends
  // on how far the stack's closing lags behind the viewer's opening: a
  // thousand rarely lose more than two on a quiet machine, and lost 13 on two
  // CPUs busy with a build. A twentieth still fails a session that closes
  // none, or closes them only when it ends.
  constexpr int kLostChannels = kExtraChannels / 20;
  // Every accepted channel may keep two threads of the stack (its sender and
  // its receiver) until the peer ends, and a lost one its receiver.
  constexpr long kChannelThreads = 2 * long(kMaxDataChannels) + kLostChannels;
  const std::vector<std::string> every = every_line_of_flood(kMoves, kClickEvery);

  start_session();
  {
    std::lock_guard lock(trace->mutex);
    trace->delay = 1ms;
  }
  ASSERT_TRUE(connect({"input", "files"})) << "channels not open";
  // How many channels the viewer can hold open at once: the association's
  // stream ids, split between the two sides.
  const Json max_channels = eval("viewer.pc.sctp.maxChannels");
  ASSERT_TRUE(max_channels.is_number_integer() && max_channels.get<long>() > 0) << max_channels.dump();
  const long threads_connected = steady_threads();
  const long rss_connected = test::rss_kib();
  Peak rss(test::rss_kib);
  Peak all_threads([] { return long(test::threads_where([](const std::string&) { return true; })); });
  Peak channel_threads(steady_threads);
  Peak pool_threads([] {
    return long(test::threads_where([](const std::string& name) { return name == "rt-blocking"; }));
  });

  auto flood = eval("Promise.all([viewer.openExtraChannels(" + std::to_string(kExtraChannels) +
                        "), viewer.floodMoves('input', " + std::to_string(kMoves) + ", " +
                        std::to_string(kClickEvery) + ")]).then(([channels, moves]) => ({channels, moves}))",
                    300s);
  EXPECT_EQ(flood["moves"], kMoves) << "the input channel did not take the whole flood: " << flood.dump();
  // Every click is applied, and with the last one everything before it.
  auto clicks = [](const std::vector<std::string>& lines) {
    return std::ranges::count(lines, "button Left up");
  };
  EXPECT_TRUE(test::eventually([&] { return clicks(moves()) == kMoves / kClickEvery; }, 120s))
      << clicks(moves()) << " clicks applied";
  long pool_peak = pool_threads.stop();
  EXPECT_EQ(eval("viewer.channels.input.readyState"), "open");
  EXPECT_FALSE(
      logged("WARN tuvra_sharer::webrtc_peer: data channel input: unread messages passed 8388608 bytes; "
             "closing it"));
  auto applied = moves();
  EXPECT_EQ(coalescing_defect(every, applied), std::nullopt);

  // The channels beyond the session's few are closed as they open, and their
  // threads come back while the session runs. The stack itself loses a
  // channel now and then that the viewer opens on a stream it is just
  // closing (the stack takes it for the closed one and never reports it), so
  // a few more than the session's may stay open on the viewer's side.
  auto settled = [&] {
    auto states = eval("viewer.extraStates()");
    return states.value("open", 0) + states.value("closed", 0) == kExtraChannels &&
           states.value("open", 0) <= int(kMaxDataChannels) - 2 + kLostChannels;
  };
  EXPECT_TRUE(test::eventually(settled, 60s)) << eval("viewer.extraStates()").dump();
  EXPECT_TRUE(
      logged("WARN tuvra_sharer::webrtc_peer: the viewer opened more than 8 data channels; closing the "
             "rest as they open"));
  EXPECT_TRUE(test::eventually([&] { return steady_threads() <= threads_connected + kChannelThreads; }))
      << steady_threads() << " threads outside the pools, " << threads_connected << " once connected";
  long all_peak = all_threads.stop();
  long channel_peak = channel_threads.stop() - threads_connected;
  long rss_grown = rss.stop() - rss_connected;
  std::printf(
      "[ figures  ] %zu of %d moves applied; threads: %ld once connected, %ld at the peak, %ld after; "
      "at most %ld more outside the pools; at most %ld pool threads; resident memory +%ld KiB\n",
      applied.size(), kMoves, threads_connected, all_peak, steady_threads(), channel_peak, pool_peak,
      rss_grown);
  // While the viewer opens channels faster than the session closes them, it
  // may hold as many open as it has stream ids: the stack gives each a
  // sending thread until it closes, and a receiving one only to a stream
  // that carries data (the accepted ones, the viewer's newest extra one and
  // those the stack loses). Measured: about one thread for each of the
  // thousand, all open at once, as the session closes them one after another
  // more slowly than the viewer opens them; so the peak is the viewer's
  // stream ids, and the bound rules out only more than that.
  const long peak_bound = kChannelThreads + max_channels.get<long>();
  EXPECT_LE(channel_peak, peak_bound) << "threads outside the pools at the peak, with "
                                      << max_channels.get<long>() << " channels open at most";
  // The input task's one small job after another finds the pool thread of
  // the job before it free again.
  EXPECT_LE(pool_peak, 4) << "pool threads at the peak";
  EXPECT_LT(rss_grown, kFloodRssBound) << "resident memory grew by " << rss_grown / kMiB << " MiB";

  // A click still reaches the controller.
  eval(R"(viewer.send('input', '{"kind":"mouse-button","button":"left","pressed":true}'))");
  eval(R"(viewer.send('input', '{"kind":"mouse-button","button":"left","pressed":false}'))");
  EXPECT_TRUE(test::eventually([&] {
    auto now = moves();
    return now.size() == applied.size() + 2 && now[now.size() - 2] == "button Left down" &&
           now.back() == "button Left up";
  })) << "the click after the flood";

  // The person's stop ends the peer within its limit, and the next session works.
  end_session();
  start_session();
  ASSERT_TRUE(connect({"input", "files"})) << "channels of the next session not open";
  eval(R"(viewer.send('input', '{"kind":"mouse-move","x":0.000025,"y":0}'))");
  eval(R"(viewer.send('input', '{"kind":"mouse-move","x":0.000035,"y":0}'))");
  EXPECT_TRUE(test::eventually([&] { return !moves().empty() && moves().back() == "move 3,0"; }))
      << "input of the next session";
  EXPECT_EQ(coalescing_defect({"move 2,0", "move 3,0"}, moves()), std::nullopt);
}

// What a channel still holds when its conversation ends never reaches the
// session: the viewer's input of an ended session would otherwise land in
// whatever controller the next session has published by then.
TEST_F(ChannelBounds, NothingUnreadWhenAChannelOrItsPeerEndsIsDeliveredAfter) {
  struct Seen {
    std::mutex mutex;
    std::vector<std::string> input;
    bool probe = false;
    bool let_go = false;
    std::shared_ptr<DataChannel> channel;
  };
  enum class End { ViewerClosesTheChannel, SessionClosesThePeer };
  for (End end : {End::ViewerClosesTheChannel, End::SessionClosesThePeer}) {
    SCOPED_TRACE(end == End::ViewerClosesTheChannel ? "the viewer closes the channel" : "the peer is closed");
    link.emplace(*browser, page);
    auto seen = std::make_shared<Seen>();
    // The first message is held in its handler until the test lets it go,
    // as a full input queue holds it; the rest waits unread behind it.
    auto [let_go_tx, let_go_rx] = rt::oneshot<bool>();
    auto let_go = std::make_shared<rt::OneshotReceiver<bool>>(std::move(let_go_rx));
    PeerCallbacks callbacks;
    callbacks.on_local_candidate = link->candidate_handler();
    callbacks.on_data_channel = [seen, let_go](std::shared_ptr<DataChannel> channel) -> rt::Task<void> {
      if (channel->label() == "probe") {
        channel->set_handlers({[seen](ChannelMessage) -> rt::Task<void> {
                                 std::lock_guard lock(seen->mutex);
                                 seen->probe = true;
                                 co_return;
                               },
                               nullptr, nullptr});
        co_return;
      }
      {
        std::lock_guard lock(seen->mutex);
        seen->channel = channel;
      }
      channel->set_handlers({[seen, let_go](ChannelMessage message) -> rt::Task<void> {
                               bool first;
                               {
                                 std::lock_guard lock(seen->mutex);
                                 first = seen->input.empty();
                                 seen->input.emplace_back(message.bytes.begin(), message.bytes.end());
                               }
                               if (!first) co_return;
                               (void)co_await let_go->recv();
                               std::lock_guard lock(seen->mutex);
                               seen->let_go = true;
                             },
                             [seen]() -> rt::Task<void> {
                               std::lock_guard lock(seen->mutex);
                               seen->input.push_back("closed");
                               co_return;
                             },
                             nullptr});
    };
    auto created = rt::block_on(WebRtcPeer::create({}, test::loopback_peer_options(), std::move(callbacks)));
    ASSERT_TRUE(created) << created.error();
    peer = *created;
    ASSERT_TRUE(connect({"input", "probe"})) << "channels not open";
    for (int i = 0; i < 10; ++i) eval("viewer.send('input', 'event " + std::to_string(i) + "')");
    ASSERT_TRUE(test::eventually([&] {
      std::lock_guard lock(seen->mutex);
      return seen->input.size() == 1;
    }));
    // The test cannot see the rest arrive; the probe, sent after them on
    // another channel, comes after them on the stack's one thread.
    eval("viewer.send('probe', 'after')");
    ASSERT_TRUE(test::eventually([&] {
      std::lock_guard lock(seen->mutex);
      return seen->probe;
    }));
    if (end == End::ViewerClosesTheChannel) {
      eval("viewer.close('input')");
      ASSERT_TRUE(test::eventually([&] { return eval("viewer.channels.input.readyState") == "closed"; }));
      // The stack reports the close to us before it answers the viewer's;
      // the probe orders the test after that report.
      {
        std::lock_guard lock(seen->mutex);
        seen->probe = false;
      }
      eval("viewer.send('probe', 'after the close')");
      ASSERT_TRUE(test::eventually([&] {
        std::lock_guard lock(seen->mutex);
        return seen->probe;
      }));
    } else {
      ASSERT_TRUE(rt::block_on(peer->close()));
    }
    (void)std::move(let_go_tx).send(true);
    ASSERT_TRUE(test::eventually([&] {
      std::lock_guard lock(seen->mutex);
      return seen->let_go;
    })) << "the first message's handler was not let go";
    if (end == End::ViewerClosesTheChannel) {
      // The close was queued behind the unread messages: once it has come,
      // whatever would have come before it has too.
      ASSERT_TRUE(test::eventually([&] {
        std::lock_guard lock(seen->mutex);
        return seen->input.back() == "closed";
      })) << "the close never reached the handler";
    } else {
      // A check that nothing happens: the channel hands on its next message
      // as soon as the first one's handler returns, well within this.
      std::this_thread::sleep_for(200ms);
    }
    const std::vector<std::string> expected = end == End::ViewerClosesTheChannel
                                                  ? std::vector<std::string>{"event 0", "closed"}
                                                  : std::vector<std::string>{"event 0"};
    {
      std::lock_guard lock(seen->mutex);
      EXPECT_EQ(seen->input, expected);
      seen->channel.reset();
    }
    if (end == End::ViewerClosesTheChannel) {
      ASSERT_TRUE(rt::block_on(peer->close()));
    }
    link.reset();
    peer.reset();
  }
}

}  // namespace
