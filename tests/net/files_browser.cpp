// ctest-timeout: 300
// Files both ways through a real "files" data channel: headless Chromium as
// the viewer, inside a network namespace of this test that has only "lo".
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <thread>

#include "files/files_task.hpp"
#include "peer/webrtc_peer.hpp"
#include "session/data_channels.hpp"
#include "session/file_commands.hpp"
#include "support/door.hpp"
#include "support/fake_app.hpp"
#include "support/loopback_peer.hpp"
#include "support/netns_environment.hpp"
#include "support/planted_session.hpp"
#include "support/temp_dir.hpp"
#include "support/viewer_link.hpp"
#include "support/viewer_page.hpp"
#include "support/watched_task.hpp"

using namespace std::chrono_literals;
using namespace tuvra;
using json::Json;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kFileSize = (1 << 20) + 123;

std::uint8_t pattern_byte(std::size_t i) { return static_cast<std::uint8_t>(i * 7 + (i >> 10)); }
std::string pattern(std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>(pattern_byte(i));
  return out;
}
std::string content_of(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

using test::eventually;

class FilesWithBrowser : public test::ViewerPageTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ViewerPageTest::SetUp());
    ctx.app = app;
    ctx.states.owner = StreamOwner::make();
    link.emplace(*browser, page);

    // What start_streaming does for files: queues, table, task.
    auto [input_tx, input_rx] = rt::channel<InputCommand>(256);
    auto [files_tx, files_rx] = rt::channel<FilesMessage>(kFilesQueueCapacity);
    PeerCallbacks callbacks;
    callbacks.on_local_candidate = link->candidate_handler();
    callbacks.on_data_channel =
        route_data_channels(std::move(input_tx), std::move(files_tx), callbacks.files_channel);
    auto created = rt::block_on(WebRtcPeer::create({}, peer_options(), std::move(callbacks)));
    ASSERT_TRUE(created) << created.error();
    peer = *created;
    auto session = test::plant_session(ctx.states, peer);
    *session->files->lock_blocking() = std::make_shared<IncomingTransfers>(folder);
    task_ended = test::spawn_watched(files_task(app, std::move(files_rx), session->files, peer), "files");
  }
  void TearDown() override {
    ctx.states.owner->take_current();
    if (peer) (void)rt::block_on(peer->close());
    peer.reset();
  }

  virtual PeerOptions peer_options() { return test::loopback_peer_options(); }

  // Offer from the viewer, answer from the peer, candidates both ways until
  // the "files" channel is open.
  bool connect() {
    return link->connect(*peer, "{}", [&] { return eval("viewer.channels.files.readyState") == "open"; });
  }
  Json viewer_texts() { return eval("viewer.summary('files').texts"); }

  test::TempDir root;
  fs::path folder = root.path() / "Morvik";
  std::shared_ptr<test::FakeApp> app = std::make_shared<test::FakeApp>();
  CommandContext ctx;
  std::shared_ptr<WebRtcPeer> peer;
  std::optional<test::ViewerLink> link;
  std::shared_ptr<std::atomic<bool>> task_ended;
};

TEST_F(FilesWithBrowser, OneMebibyteEachWay) {
  ASSERT_TRUE(connect()) << "files channel not open; viewer ICE states: " << eval("viewer.iceStates").dump();

  // Viewer to sharer: offer, the person accepts, messages of 64 KiB with
  // their headers (four times the chunks the sharer sends), done.
  Json offer = {{"kind", "file-offer"},
                {"id", "v-1"},
                {"name", "../Rapor \xc3\xb6zet.bin"},
                {"size", kFileSize},
                {"mime", "application/octet-stream"}};
  eval("viewer.send('files', " + Json(offer.dump()).dump() + ")");
  ASSERT_TRUE(app->wait_for("file-offer", 1, 10s));
  EXPECT_EQ(app->events_named("file-offer")[0].payload, (Json{{"id", "v-1"},
                                                              {"name", "Rapor \xc3\xb6zet.bin"},
                                                              {"size", kFileSize},
                                                              {"mime", "application/octet-stream"}}));
  ASSERT_EQ(rt::block_on(commands::accept_file(ctx, "v-1")), CommandResult(Json(nullptr)));
  ASSERT_TRUE(eventually([&] { return viewer_texts().size() == 1; }));
  EXPECT_EQ(viewer_texts()[0], R"({"kind":"file-accept","id":"v-1"})");

  constexpr std::size_t kViewerChunk = 64 * 1024 - kChunkHeaderSize;
  auto chunks = eval("viewer.sendFileChunks('files', 'v-1', " + std::to_string(kFileSize) + ", " +
                     std::to_string(kViewerChunk) + ")");
  EXPECT_EQ(chunks, (kFileSize + kViewerChunk - 1) / kViewerChunk);
  eval(R"(viewer.send('files', '{"kind":"file-done","id":"v-1"}'))");
  ASSERT_TRUE(app->wait_for("file-received", 1, 30s)) << "no file-received";
  fs::path received = folder / "Rapor \xc3\xb6zet.bin";
  EXPECT_EQ(app->events_named("file-received")[0].payload, (Json{{"path", received.string()}}));
  EXPECT_TRUE(content_of(received) == pattern(kFileSize)) << "the received file differs from what was sent";
  EXPECT_TRUE(app->events_named("file-failed").empty());

  // Sharer to viewer: the person picks a file; offer, chunks of 16 KiB, done.
  fs::path picked = root.path() / "to viewer.pdf";
  std::ofstream(picked, std::ios::binary) << pattern(kFileSize);
  app->picked_file = picked;
  ASSERT_EQ(rt::block_on(commands::pick_and_send_file(ctx)), CommandResult(Json(nullptr)));
  ASSERT_TRUE(eventually([&] { return viewer_texts().size() == 3; })) << viewer_texts().dump();
  auto texts = viewer_texts();
  auto sent_offer = read_file_event(texts[1].get<std::string>());
  ASSERT_TRUE(sent_offer) << texts[1];
  auto* o = std::get_if<FileOffer>(&sent_offer->value);
  ASSERT_NE(o, nullptr) << texts[1];
  EXPECT_EQ(o->name, "to viewer.pdf");
  EXPECT_EQ(o->size, kFileSize);
  EXPECT_EQ(o->mime, "application/pdf");
  EXPECT_EQ(texts[2], Json(*write_file_event(FileDone{o->id})));

  auto file = eval("viewer.receivedFile('files')");
  EXPECT_EQ(file["chunks"], (kFileSize + 16383) / 16384);
  EXPECT_EQ(file["idHashes"], Json::array({fnv1a32(o->id)}));
  EXPECT_EQ(file["inOrder"], true);
  EXPECT_EQ(file["bytes"], kFileSize);
  EXPECT_EQ(file["hash"].get<std::uint32_t>(), fnv1a32(pattern(kFileSize)));

  // The end of the session closes the queue, and the files task ends.
  ctx.states.owner->take_current();
  ASSERT_TRUE(rt::block_on(peer->close()));
  peer.reset();
  EXPECT_TRUE(eventually([&] { return task_ended->load(); })) << "the files task did not end with the peer";
}

// The picker is not modal and the person may take their time: a file picked
// after its session ended goes nowhere, least of all to the next technician,
// whose viewer is connected when the picker closes.
TEST_F(FilesWithBrowser, AFilePickedAfterItsSessionEndedReachesNoOne) {
  auto next = ctx.states.owner->take_current();
  test::plant_session(ctx.states, nullptr);
  const fs::path picked = root.path() / "notes.txt";
  std::ofstream(picked) << "for the first technician only";
  app->picked_file = picked;
  std::promise<void> close_picker;
  app->picker_closes = close_picker.get_future().share();
  auto sent = std::async(std::launch::async, [&] { return rt::block_on(commands::pick_and_send_file(ctx)); });
  ASSERT_TRUE(eventually([&] { return app->pickers_opened.load() == 1; }));
  ctx.states.owner->take_current();
  ctx.states.owner->set_current(next);
  ASSERT_TRUE(connect()) << "files channel not open; viewer ICE states: " << eval("viewer.iceStates").dump();
  close_picker.set_value();
  auto result = sent.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "file not sent: the session in which it was picked has ended");
  EXPECT_EQ(viewer_texts(), Json::array()) << "the next technician's viewer got the file's offer";
}

// Every chunk of the person's file waits until the stack has handed the one
// before to the network: each takes at least one pause of the send's wait,
// so a file of many chunks is on its way for a while, however fast the
// machine.
class FilesWithPacedSends : public FilesWithBrowser {
 protected:
  PeerOptions peer_options() override {
    PeerOptions options = test::loopback_peer_options();
    options.max_buffered_bytes = 0;
    return options;
  }
};

// Files both ways at once: while the person's file is on its way, the
// viewer's offer is answered at once and its file arrives; then the person's
// file arrives whole.
TEST_F(FilesWithPacedSends, AnAnswerDoesNotWaitForAFileOnItsWay) {
  ASSERT_TRUE(connect()) << "files channel not open; viewer ICE states: " << eval("viewer.iceStates").dump();
  constexpr std::size_t kOutgoing = 8u << 20;
  const fs::path outgoing = root.path() / "large.bin";
  {
    std::ofstream out(outgoing, std::ios::binary);
    out << pattern(kOutgoing);
  }
  app->picked_file = outgoing;
  auto sending =
      std::async(std::launch::async, [&] { return rt::block_on(commands::pick_and_send_file(ctx)); });
  ASSERT_TRUE(eventually([&] { return viewer_texts().size() == 1; })) << "the person's offer never came";

  Json offer = {
      {"kind", "file-offer"}, {"id", "v-2"}, {"name", "log.txt"}, {"size", 1000}, {"mime", "text/plain"}};
  eval("viewer.send('files', " + Json(offer.dump()).dump() + ")");
  ASSERT_TRUE(app->wait_for("file-offer", 1, 10s));
  ASSERT_EQ(rt::block_on(commands::accept_file(ctx, "v-2")), CommandResult(Json(nullptr)));
  EXPECT_EQ(sending.wait_for(0s), std::future_status::timeout) << "the answer waited for the whole send";
  eval("viewer.sendFileChunks('files', 'v-2', 1000, 400)");
  eval("viewer.send('files', " + Json(Json{{"kind", "file-done"}, {"id", "v-2"}}.dump()).dump() + ")");
  EXPECT_TRUE(app->wait_for("file-received", 1, 30s)) << "the viewer's file did not arrive during the send";

  auto sent = sending.get();
  ASSERT_TRUE(sent) << sent.error();
  ASSERT_TRUE(eventually([&] { return eval("viewer.receivedFile('files').bytes") == kOutgoing; }));
  EXPECT_EQ(eval("viewer.receivedFile('files').hash").get<std::uint32_t>(), fnv1a32(pattern(kOutgoing)));
}

// Nothing of the person's goes to a viewer before its certificate has been
// found to match its offer, and nothing at all to a viewer refused for it.
// The check waits at a door while the viewer's channels open and are routed,
// as on a machine too busy to check at once.
class FilesBeforeTheCertificateCheck : public FilesWithBrowser {
 protected:
  PeerOptions peer_options() override {
    PeerOptions options = test::loopback_peer_options();
    test::hold_certificate_check(options, check.shared());
    return options;
  }

  CommandResult pick(const std::string& name) {
    const fs::path picked = root.path() / name;
    std::ofstream(picked, std::ios::binary) << pattern(40000);
    app->picked_file = picked;
    return rt::block_on(commands::pick_and_send_file(ctx));
  }

  // Connects with the check held; the viewer offers a file and the person
  // picks one, which is refused.
  void pick_while_the_check_waits() {
    ASSERT_TRUE(connect()) << "files channel not open; viewer ICE states: "
                           << eval("viewer.iceStates").dump();
    ASSERT_TRUE(eventually([&] { return check->arrived() == 1; })) << "the certificate check never came";
    ASSERT_TRUE(eventually([&] { return *peer->files_channel()->lock_blocking() != nullptr; }))
        << "the viewer's files channel was not routed while the check waited";
    Json offer = {
        {"kind", "file-offer"}, {"id", "v-1"}, {"name", "log.txt"}, {"size", 10}, {"mime", "text/plain"}};
    eval("viewer.send('files', " + Json(offer.dump()).dump() + ")");
    auto early = pick("early.txt");
    ASSERT_FALSE(early) << "the person's file went to a viewer whose certificate was not checked";
    EXPECT_EQ(early.error(), kViewerNotChecked);
    EXPECT_EQ(check->waiting(), 1);
  }

  test::HeldDoor check;
};

TEST_F(FilesBeforeTheCertificateCheck, AFileGoesOnceTheCheckHasPassed) {
  ASSERT_NO_FATAL_FAILURE(pick_while_the_check_waits());
  check->open();
  ASSERT_TRUE(app->wait_for("file-offer", 1, test::kPatience))
      << "the viewer's offer never reached the files task";
  ASSERT_EQ(pick("later.txt"), CommandResult(Json(nullptr)));
  // What the viewer got, in order: the later file's offer and its done, with
  // nothing of the early one ahead of them.
  auto later_done = [&] {
    auto texts = viewer_texts();
    for (auto& t : texts) {
      auto event = read_file_event(t.get<std::string>());
      if (auto* o = event ? std::get_if<FileOffer>(&event->value) : nullptr; o && o->name == "later.txt") {
        return texts.back() == Json(*write_file_event(FileDone{o->id}));
      }
    }
    return false;
  };
  ASSERT_TRUE(eventually(later_done)) << viewer_texts().dump();
  auto texts = viewer_texts();
  ASSERT_EQ(texts.size(), 2u) << texts.dump();
  auto first = read_file_event(texts[0].get<std::string>());
  ASSERT_TRUE(first) << texts[0];
  auto* offer = std::get_if<FileOffer>(&first->value);
  ASSERT_NE(offer, nullptr) << texts[0];
  EXPECT_EQ(offer->name, "later.txt");
  EXPECT_EQ(eval("viewer.receivedFile('files').idHashes"), Json::array({fnv1a32(offer->id)}));
}

TEST_F(FilesBeforeTheCertificateCheck, NothingGoesToARefusedViewer) {
  link->edit_offers(test::mismatched_certificate);
  ASSERT_NO_FATAL_FAILURE(pick_while_the_check_waits());
  check->open();
  ASSERT_TRUE(eventually([&] { return eval("viewer.channels.files.readyState") != "open"; }))
      << "the refused viewer's files channel stays open";
  auto after = pick("after.txt");
  ASSERT_FALSE(after) << "the person's file went to a refused viewer";
  EXPECT_EQ(after.error(), kViewerRefused);
  // The viewer's channel closed behind everything sent on it before.
  auto summary = eval("viewer.summary('files')");
  EXPECT_EQ(summary["texts"], Json::array()) << summary.dump();
  EXPECT_EQ(summary["binary"], 0) << summary.dump();
  EXPECT_TRUE(app->events_named("file-offer").empty()) << "the refused viewer's offer reached the files task";
}

}  // namespace
