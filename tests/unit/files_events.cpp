// The viewer's file events against the table: what the person sees (page
// events) and what the viewer is answered.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "files/files_task.hpp"
#include "support/accept_now.hpp"
#include "support/fake_app.hpp"
#include "support/patience.hpp"
#include "support/recording_logger.hpp"
#include "support/temp_dir.hpp"

using namespace tuvra;
using json::Json;
namespace fs = std::filesystem;

namespace {

// Each test gets a fresh temporary root and a table that writes into a subfolder of it. The fake
// app records emitted page events, and the recording logger captures warnings.
class FileEvents : public ::testing::Test {
 protected:
  // The logger is installed before each test body runs, so every warning the body causes is
  // captured; log stays null until then.
  void SetUp() override { log = &test::RecordingLogger::install(); }

  // Runs one viewer event through handle_file_event to completion. The returned vector is what
  // goes back to the viewer, and it is empty when nothing is answered.
  std::vector<FileEvent> handle(FileEvent event) {
    return rt::block_on(handle_file_event(table, std::move(event), app));
  }
  // Feeds a raw chunk straight into the table, bypassing the event layer. The chunk is addressed
  // by fnv1a32 of the id, the key the table matches chunks against. An assertion failure here only
  // leaves the helper.
  void chunk(const std::string& id, std::uint32_t seq, std::vector<std::uint8_t> payload) {
    ASSERT_TRUE(rt::block_on(table.handle_chunk(write_file_chunk(fnv1a32(id), seq, payload))));
  }
  std::vector<std::string> warnings() const { return log->lines(); }

  test::TempDir root;
  fs::path folder = root.path() / "Morvik";
  IncomingTransfers table{folder};
  test::FakeApp app;
  test::RecordingLogger* log = nullptr;
};

// The "../" prefix is dropped and the remaining separator becomes an underscore, so the page sees
// reports_Q3.pdf. Refused offers get an immediate FileError instead of a page event.
TEST_F(FileEvents, OfferIsShownWithItsSafeNameOrRefusedWithoutAsking) {
  EXPECT_TRUE(handle(FileOffer{"t1", "../reports/Q3.pdf", 1536, "application/pdf"}).empty())
      << "the viewer waits";
  auto offers = app.events_named("file-offer");
  ASSERT_EQ(offers.size(), 1u);
  EXPECT_EQ(offers[0].payload,
            (Json{{"id", "t1"}, {"name", "reports_Q3.pdf"}, {"size", 1536}, {"mime", "application/pdf"}}));

  // 3,000,000,000 bytes is above the 2^31-byte cap, so the viewer is answered with file-too-large.
  auto answers = handle(FileOffer{"big", "movie.mp4", 3'000'000'000, "video/mp4"});
  EXPECT_EQ(answers, (std::vector<FileEvent>{FileError{"big", "file-too-large"}}));
  // t1 plus these four fill the five places. The sixth offer is refused with too-many-active,
  // leaving five shown offers.
  for (int i = 0; i < 4; ++i) handle(FileOffer{"n" + std::to_string(i), "n.txt", 1, "text/plain"});
  answers = handle(FileOffer{"sixth", "n.txt", 1, "text/plain"});
  EXPECT_EQ(answers, (std::vector<FileEvent>{FileError{"sixth", "too-many-active"}}));
  EXPECT_EQ(app.events_named("file-offer").size(), 5u) << "refused offers are never shown";
  // Only the two refusals are logged, each with its id, reason and declared size.
  auto lines = warnings();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "WARN tuvra_sharer::files: offer id=big refused: file-too-large (size 3000000000)");
  EXPECT_EQ(lines[1], "WARN tuvra_sharer::files: offer id=sixth refused: too-many-active (size 1)");
}

// A 5-byte chunk meets the declared 5 bytes, so done completes. The page gets the final path, and
// the viewer gets no answer.
TEST_F(FileEvents, CompletedFileIsReportedOnceWithoutAnAnswer) {
  handle(FileOffer{"t", "notes.txt", 5, "text/plain"});
  ASSERT_EQ(test::accept_now(table, "t"), FileEvent(FileAccept{"t"}));
  chunk("t", 0, {'h', 'e', 'l', 'l', 'o'});
  EXPECT_TRUE(handle(FileDone{"t"}).empty());
  auto received = app.events_named("file-received");
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].payload, (Json{{"path", (folder / "notes.txt").string()}}));
  std::ifstream in(folder / "notes.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "hello");
  // The first done removed the transfer from the table, so a repeated done finds nothing: no
  // answer, no second file-received and no file-failed.
  EXPECT_TRUE(handle(FileDone{"t"}).empty()) << "a second done finds nothing";
  EXPECT_EQ(app.events_named("file-received").size(), 1u);
  EXPECT_TRUE(app.events_named("file-failed").empty());
}

// a.txt already exists, so the acceptance picks "a (1).txt". Only 10 of the 100 declared bytes
// arrive, so done fails.
TEST_F(FileEvents, FailedCompletionIsShownAndAnswered) {
  handle(FileOffer{"t", "a.txt", 100, "text/plain"});
  fs::create_directories(folder);
  std::ofstream(folder / "a.txt") << "existing";
  ASSERT_EQ(test::accept_now(table, "t"), FileEvent(FileAccept{"t"}));
  chunk("t", 0, std::vector<std::uint8_t>(10, 'x'));
  auto answers = handle(FileDone{"t"});
  // The viewer only gets the short code, while the page gets the chosen name and the detailed
  // truncation reason.
  EXPECT_EQ(answers, (std::vector<FileEvent>{FileError{"t", "incomplete-transfer"}}));
  auto failed = app.events_named("file-failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].payload,
            (Json{{"name", "a (1).txt"}, {"reason", "truncated: received 10 of 100 bytes"}}));
  // The partial file is removed asynchronously, hence the polling. The pre-existing a.txt must
  // survive.
  EXPECT_TRUE(test::eventually([&] { return !fs::exists(folder / "a (1).txt"); }));
  EXPECT_TRUE(fs::exists(folder / "a.txt"));
  EXPECT_EQ(
      warnings().back(),
      "WARN tuvra_sharer::files: transfer 'a (1).txt' failed on done: truncated: received 10 of 100 bytes");
}

// A viewer error ends an active transfer (w) and a pending offer (p) alike, with no answer and no
// page event.
TEST_F(FileEvents, ViewerErrorEndsTheTransferSilentlyAndAnswersAreIgnored) {
  handle(FileOffer{"w", "w.bin", 100, "application/octet-stream"});
  handle(FileOffer{"p", "p.bin", 100, "application/octet-stream"});
  ASSERT_EQ(test::accept_now(table, "w"), FileEvent(FileAccept{"w"}));
  chunk("w", 0, std::vector<std::uint8_t>(10, 'x'));
  // The path is read now because the active entry is gone once the error is handled.
  auto partial = table.active().at("w").path;

  EXPECT_TRUE(handle(FileError{"w", "cancelled"}).empty());
  EXPECT_TRUE(handle(FileError{"p", "cancelled"}).empty());
  EXPECT_TRUE(test::eventually([&] { return !fs::exists(partial); }));
  EXPECT_TRUE(table.pending().empty());
  EXPECT_TRUE(table.active().empty());
  EXPECT_EQ(warnings().back(), "WARN tuvra_sharer::files: file transfer error for id=p: cancelled");

  // FileAccept and FileReject from the viewer answer offers sent the other way. They leave the
  // incoming pending offer q alone and emit nothing.
  handle(FileOffer{"q", "q.bin", 1, "x"});
  auto events_before = app.events().size();
  EXPECT_TRUE(handle(FileAccept{"q"}).empty());
  EXPECT_TRUE(handle(FileReject{"q"}).empty());
  EXPECT_EQ(table.pending().count("q"), 1u) << "the viewer's answers to our offers change nothing";
  EXPECT_EQ(app.events().size(), events_before);
}

}  // namespace

namespace {

// GoneApp makes every emit fail. The failures are only logged, the offer still waits, and done
// still answers the viewer.
TEST(FileEventsWithoutPage, TransfersGoOnWhenThePageCannotBeTold) {
  auto& log = test::RecordingLogger::install();
  test::TempDir root;
  IncomingTransfers table(root.path());
  test::GoneApp app;
  EXPECT_TRUE(rt::block_on(handle_file_event(table, FileOffer{"t", "a.txt", 1, "text/plain"}, app)).empty());
  EXPECT_EQ(table.pending().count("t"), 1u) << "the offer stays pending";
  ASSERT_EQ(test::accept_now(table, "t"), FileEvent(FileAccept{"t"}));
  // No chunk was sent, so done finds 0 of 1 bytes and answers incomplete-transfer.
  EXPECT_EQ(rt::block_on(handle_file_event(table, FileDone{"t"}, app)),
            (std::vector<FileEvent>{FileError{"t", "incomplete-transfer"}}))
      << "the viewer is still answered";
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{
                "WARN tuvra_sharer::files: file-offer emit failed: window gone",
                "WARN tuvra_sharer::files: transfer 'a.txt' failed on done: truncated: received 0 of 1 bytes",
                "WARN tuvra_sharer::files: file-failed emit failed: window gone",
            }));
}

}  // namespace
