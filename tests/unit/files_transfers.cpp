/*
 * Exercises IncomingTransfers directly, without the event layer. Offers are registered and
 * accepted into a newly created file. Numbered chunks are then written in sequence, or parked in a
 * reorder map until their turn, before the transfer is finished, rejected or dropped. The fixture
 * runs the table's asynchronous calls to completion with rt::block_on and inspects the pending and
 * active maps. Some tests put /dev/full under a transfer's descriptor so writes fail. Deleted
 * partial files are polled for because removal happens on the blocking pool. The last test checks
 * that BufferedFileWriter gathers small writes into an 8192-byte buffer.
 */
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <numeric>
#include <string>
#include <vector>

#include "files/transfers.hpp"
#include "support/accept_now.hpp"
#include "support/open_files.hpp"
#include "support/patience.hpp"
#include "support/recording_logger.hpp"
#include "support/temp_dir.hpp"

using namespace tuvra;
namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Bytes counting up from start and wrapping at 256. Different starts give different contents, so a
// chunk written out of order changes the file.
Bytes pattern(std::size_t n, std::uint8_t start = 0) {
  Bytes b(n);
  std::iota(b.begin(), b.end(), start);
  return b;
}

// Reads the whole file as binary; a missing file gives an empty string.
std::string content_of(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}
std::string as_string(const Bytes& b) { return {b.begin(), b.end()}; }
// A given-up transfer's file is deleted on the blocking pool.
bool removed(const fs::path& p) {
  return test::eventually([&] { return !fs::exists(p); });
}

// The fixture's table writes into root/Downloads/Morvik. folder() repeats that path for tests that
// prepare the folder first.
class Transfers : public ::testing::Test {
 protected:
  fs::path folder() const { return root_.path() / "Downloads" / "Morvik"; }

  // Offers and accepts a file, returning the path it is written to.
  fs::path start(const std::string& id, const std::string& name, std::uint64_t size) {
    // EXPECT is used because ASSERT cannot appear in a function returning a value. On failure the
    // path returned is empty.
    EXPECT_TRUE(table.register_offer(id, name, size));
    EXPECT_EQ(test::accept_now(table, id), FileEvent(FileAccept{id}));
    auto it = table.active().find(id);
    return it == table.active().end() ? fs::path() : it->second.path;
  }
  // The chunk header carries fnv1a32 of the id and the sequence number, and the table finds the
  // transfer by that hash.
  std::expected<void, std::string> chunk(const std::string& id, std::uint32_t seq, const Bytes& payload) {
    return rt::block_on(table.handle_chunk(write_file_chunk(fnv1a32(id), seq, payload)));
  }
  FinishOutcome finish(const std::string& id) { return rt::block_on(table.finish(id)); }
  // What the table holds parked, read from its maps.
  std::uint64_t parked(const std::string& id) const {
    // A transfer that is no longer active counts as holding nothing.
    auto it = table.active().find(id);
    if (it == table.active().end()) return 0;
    std::uint64_t sum = 0;
    for (const auto& [seq, bytes] : it->second.reorder) sum += bytes.size();
    return sum;
  }
  // Used to show that given-up transfers took their parked chunks with them.
  std::uint64_t parked_total() const {
    std::uint64_t sum = 0;
    for (const auto& [id, t] : table.active()) sum += parked(id);
    return sum;
  }
  // A transfer beside the one under test: it must come through whole.
  fs::path start_bystander() { return start("bystander", "by.bin", 2 * kMaxChunkPayload); }
  // Chunk 1 goes first and is parked. Chunk 0 is then written and drains it, and the content check
  // proves the order.
  void finish_bystander(const fs::path& path) {
    ASSERT_TRUE(chunk("bystander", 1, pattern(kMaxChunkPayload, 7))) << "parked until its turn";
    ASSERT_TRUE(chunk("bystander", 0, pattern(kMaxChunkPayload, 5)));
    auto outcome = finish("bystander");
    ASSERT_TRUE(std::holds_alternative<FinishOutcome::Completed>(outcome.value));
    EXPECT_EQ(content_of(path),
              as_string(pattern(kMaxChunkPayload, 5)) + as_string(pattern(kMaxChunkPayload, 7)));
  }
  // Gives a placeholder for outcomes that did not fail, so a failed EXPECT_EQ shows what happened
  // instead.
  static std::string failed_reason_of(const FinishOutcome& outcome) {
    auto* failed = std::get_if<FinishOutcome::Failed>(&outcome.value);
    return failed ? failed->reason : "(not failed)";
  }
  std::string failed_reason(const std::string& id) { return failed_reason_of(finish(id)); }

  test::TempDir root_;
  IncomingTransfers table{root_.path() / "Downloads" / "Morvik"};
};

// Pending and active offers share five places: four pending plus one active fill them. A sixth
// offer, even of zero bytes, is refused and not stored.
TEST_F(Transfers, OffersAreLimitedInNumberAndSize) {
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(table.register_offer("p" + std::to_string(i), "a.txt", 1));
  start("act", "b.txt", 1);
  ASSERT_EQ(table.pending().size() + table.active().size(), 5u);
  auto sixth = table.register_offer("six", "c.txt", 0);
  ASSERT_FALSE(sixth);
  EXPECT_EQ(sixth.error(), "too-many-active");
  EXPECT_EQ(table.pending().count("six"), 0u) << "a refusal changes nothing";

  // Rejecting a pending offer removes it and frees its place.
  EXPECT_EQ(table.reject("p0"), FileEvent(FileReject{"p0"}));
  EXPECT_TRUE(table.register_offer("six", "c.txt", 0)) << "a rejection frees a place";

  // A fresh table has all its places free. A size of exactly 2^31 is allowed, and one byte more is
  // file-too-large.
  IncomingTransfers fresh(root_.path() / "fresh");
  EXPECT_TRUE(fresh.register_offer("max", "m", std::uint64_t{1} << 31));
  auto large = fresh.register_offer("big", "m", (std::uint64_t{1} << 31) + 1);
  ASSERT_FALSE(large);
  EXPECT_EQ(large.error(), "file-too-large");
  EXPECT_FALSE(fresh.register_offer("huge", "m", 3'000'000'000));
  // Registering a pending id again replaces the offer and its size. The value returned is the safe
  // name.
  auto safe = fresh.register_offer("max", "../../evil.sh", 5);
  ASSERT_TRUE(safe) << "the same id replaces its pending offer";
  EXPECT_EQ(*safe, "evil.sh");
  EXPECT_EQ(fresh.pending().at("max").size, 5u);
  EXPECT_FALSE(fs::exists(fresh.dir())) << "nothing is created before an acceptance";
}

// a.txt exists and "a (2).txt" is a symlink, so the three acceptances get (1), (3) and (4). Any
// existing entry is skipped, and the link's target keeps its content.
TEST_F(Transfers, AcceptCreatesNewFilesAndNeverTouchesExistingOnes) {
  fs::create_directories(folder());
  std::ofstream(folder() / "a.txt") << "mine";
  // A link under a candidate name is taken too, never followed.
  std::ofstream(root_.path() / "outside.txt") << "outside";
  fs::create_symlink(root_.path() / "outside.txt", folder() / "a (2).txt");

  for (std::string id : {"1", "2", "3"}) ASSERT_TRUE(table.register_offer(id, "a.txt", 4));
  for (std::string id : {"1", "2", "3"}) EXPECT_EQ(test::accept_now(table, id), FileEvent(FileAccept{id}));
  EXPECT_EQ(table.active().at("1").name, "a (1).txt");
  EXPECT_EQ(table.active().at("2").name, "a (3).txt");
  EXPECT_EQ(table.active().at("3").name, "a (4).txt");
  EXPECT_EQ(table.active().at("3").path, folder() / "a (4).txt");
  for (std::string id : {"1", "2", "3"}) ASSERT_TRUE(chunk(id, 0, Bytes{'n', 'e', 'w', '!'}));
  for (std::string id : {"1", "2", "3"})
    EXPECT_TRUE(std::holds_alternative<FinishOutcome::Completed>(finish(id).value));
  EXPECT_EQ(content_of(folder() / "a.txt"), "mine");
  EXPECT_EQ(content_of(root_.path() / "outside.txt"), "outside");
  EXPECT_EQ(content_of(folder() / "a (3).txt"), "new!");

  // An acceptance removes the offer from pending, so accepting it again gives the same error as an
  // unknown id.
  EXPECT_EQ(test::accept_now(table, "1"), FileEvent(FileError{"1", "no pending offer"}))
      << "already accepted";
  EXPECT_EQ(test::accept_now(table, "never"), FileEvent(FileError{"never", "no pending offer"}));
}

// A regular file sits where the folder should be, so creating the folder fails. The offer is still
// removed, which is why a retry reports no pending offer, and the cause is logged.
TEST_F(Transfers, FolderThatCannotBeCreatedConsumesTheOffer) {
  auto& log = test::RecordingLogger::install();
  fs::create_directories(root_.path() / "Downloads");
  std::ofstream(folder()) << "a file where the folder should be";
  ASSERT_TRUE(table.register_offer("x", "a.txt", 1));
  auto answer = test::accept_now(table, "x");
  auto* error = std::get_if<FileError>(&answer.value);
  ASSERT_NE(error, nullptr);
  EXPECT_TRUE(error->message.starts_with("cannot open file: ")) << error->message;
  EXPECT_TRUE(table.active().empty());
  EXPECT_EQ(test::accept_now(table, "x"), FileEvent(FileError{"x", "no pending offer"}));
  ASSERT_FALSE(log.lines().empty());
  EXPECT_TRUE(log.lines()[0].starts_with("WARN tuvra_sharer::files: cannot open output file: "))
      << log.lines()[0];
}

// One transfer gets its chunks in order, and one gets chunk 2 first. A third transfer declares
// zero bytes.
TEST_F(Transfers, ChunksAreWrittenInSequenceOrder) {
  const Bytes a = pattern(5000, 1), b = pattern(9000, 2), c = pattern(300, 3);
  const std::string whole = as_string(a) + as_string(b) + as_string(c);

  auto in_order = start("in-order", "x.bin", whole.size());
  ASSERT_TRUE(chunk("in-order", 0, a));
  ASSERT_TRUE(chunk("in-order", 1, b));
  ASSERT_TRUE(chunk("in-order", 2, c));

  auto shuffled = start("shuffled", "x.bin", whole.size());
  // Chunk 2 waits in reorder until 0 and 1 are written, then drains, leaving next_seq at 3.
  ASSERT_TRUE(chunk("shuffled", 2, c));
  EXPECT_EQ(table.active().at("shuffled").reorder.size(), 1u);
  ASSERT_TRUE(chunk("shuffled", 0, a));
  ASSERT_TRUE(chunk("shuffled", 1, b));
  EXPECT_TRUE(table.active().at("shuffled").reorder.empty());
  EXPECT_EQ(table.active().at("shuffled").next_seq, 3u);

  // A header-only chunk writes nothing and still takes its turn.
  auto empty = start("empty", "e.bin", 0);
  ASSERT_TRUE(chunk("empty", 0, {}));
  EXPECT_EQ(table.active().at("empty").next_seq, 1u);

  // Each finish reports the path the file was created at, and every finished transfer leaves the
  // active map.
  for (auto [id, path] : {std::pair{"in-order", in_order}, {"shuffled", shuffled}, {"empty", empty}}) {
    auto outcome = finish(id);
    auto* done = std::get_if<FinishOutcome::Completed>(&outcome.value);
    ASSERT_NE(done, nullptr) << id;
    EXPECT_EQ(done->path, path);
  }
  EXPECT_EQ(content_of(in_order), whole);
  EXPECT_EQ(content_of(shuffled), whole);
  EXPECT_EQ(content_of(empty), "");
  EXPECT_TRUE(table.active().empty());
}

// Fewer than 8 bytes cannot hold the header. An unknown hash, or the hash of an offer not yet
// accepted, matches no active transfer.
TEST_F(Transfers, ChunkErrorsGiveTheTransferUp) {
  const Bytes seven(7, 0);
  auto too_short = rt::block_on(table.handle_chunk(seven));
  ASSERT_FALSE(too_short);
  EXPECT_EQ(too_short.error(), "chunk too short: 7 bytes (need ≥ 8)");

  auto unknown = rt::block_on(table.handle_chunk(write_file_chunk(0x00c0ffee, 0, pattern(3))));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "no active transfer for id_hash=0x00c0ffee");

  // Chunks of an offer that is still pending belong to no transfer.
  ASSERT_TRUE(table.register_offer("waiting", "w.bin", 3));
  EXPECT_FALSE(chunk("waiting", 0, pattern(3)));

  // 64 KiB beyond the declared size are tolerated, one byte more is not.
  auto over = start("over", "o.bin", 100);
  // Four 16384-byte chunks and one 100-byte chunk total 65636, which is exactly 100 plus the 65536
  // tolerance. One byte more makes 65637 and ends the transfer.
  for (std::uint32_t seq = 0; seq < 4; ++seq) ASSERT_TRUE(chunk("over", seq, pattern(16384)));
  ASSERT_TRUE(chunk("over", 4, pattern(100)));
  auto exceeded = chunk("over", 5, pattern(1));
  ASSERT_FALSE(exceeded);
  EXPECT_EQ(exceeded.error(), "transfer exceeded declared size: 65637 > 100 (limit 65636)");
  EXPECT_TRUE(removed(over)) << "the partial file is deleted";
  // Once given up, later chunks and finish for the id find nothing.
  auto later = chunk("over", 6, pattern(1));
  ASSERT_FALSE(later);
  EXPECT_TRUE(later.error().starts_with("no active transfer for id_hash=0x")) << later.error();
  EXPECT_TRUE(std::holds_alternative<FinishOutcome::NoSuchTransfer>(finish("over").value));

  // The 257th parked chunk ends the transfer.
  auto parked = start("parked", "p.bin", 1000);
  // Chunk 0 never comes, so chunks 1 to 256 are all parked. Their 256 bytes stay far below the
  // size limits, so only the chunk count ends it, at chunk 257.
  for (std::uint32_t seq = 1; seq <= 256; ++seq) ASSERT_TRUE(chunk("parked", seq, pattern(1)));
  auto too_many = chunk("parked", 257, pattern(1));
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error(), "too many out-of-order chunks (256); aborting transfer");
  EXPECT_TRUE(removed(parked));
}

// A disk that refuses a write (full, here: /dev/full under the transfer's
// descriptor) gives the transfer up, naming the write that failed: the
// chunk's own, or a parked chunk's written after it.
TEST_F(Transfers, AFailedWriteGivesUpItsTransferNamingWhichWrite) {
  // 16384 bytes is twice the writer's 8192-byte buffer, so the write reaches the descriptor at
  // once.
  const Bytes whole_buffer = pattern(2 * 8192);
  struct Case {
    const char* name;
    std::vector<std::pair<std::uint32_t, Bytes>> chunks;
    std::string error_start;
  };
  // In the second case chunk 1 is parked without touching the disk. Chunk 0's 10 bytes are then
  // buffered, and the parked bytes drained after them are what fail, reported as the buffered
  // write.
  const std::vector<Case> cases = {
      {"the chunk in its turn", {{0, whole_buffer}}, "write failed: "},
      {"a parked chunk after it", {{1, whole_buffer}, {0, pattern(10)}}, "write (buffered) failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = std::string("full ") + c.name;
    auto path = start(id, "full.bin", 4 * 8192);
    // The table holds one descriptor on the file. dup3 puts /dev/full under that same number, so
    // the table's next write there fails.
    auto open = test::descriptors_on(path);
    ASSERT_EQ(open.size(), 1u);
    int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    ASSERT_EQ(::dup3(full, open[0], O_CLOEXEC), open[0]);
    ::close(full);
    std::expected<void, std::string> last;
    for (const auto& [seq, bytes] : c.chunks) last = chunk(id, seq, bytes);
    ASSERT_FALSE(last);
    EXPECT_TRUE(last.error().starts_with(c.error_start)) << last.error();
    EXPECT_FALSE(table.active().contains(id)) << "the transfer goes on";
    EXPECT_TRUE(removed(path)) << "the partial file is deleted";
  }
}

// A viewer sends chunks of the size its channel suits, not ours. Pairs sent
// the wrong way round park every other chunk, over a file a few times the
// parking bound: what was parked and then written no longer counts.
TEST_F(Transfers, ChunksOfAnySizeCompleteAFile) {
  // 3 × kMaxParkedBytes + 123 bytes overruns the parking bound, so the swapped runs fail if
  // written chunks still counted as parked. The extra 123 leaves a short last chunk.
  const Bytes whole = pattern(3 * kMaxParkedBytes + 123, 9);
  struct Case {
    std::string what;
    std::size_t chunk_size;
  };
  const Case cases[] = {
      {"16 KiB", 16384},
      {"60,000 bytes", 60000},
      {"64 KiB", 65536},
      {"the whole file in one message", whole.size()},
  };
  for (const auto& c : cases) {
    for (bool swapped : {false, true}) {
      SCOPED_TRACE(c.what + (swapped ? ", pairs swapped" : ", in turn"));
      std::vector<Bytes> chunks;
      for (std::size_t at = 0; at < whole.size(); at += c.chunk_size) {
        auto end = whole.begin() + static_cast<std::ptrdiff_t>(std::min(whole.size(), at + c.chunk_size));
        chunks.emplace_back(whole.begin() + static_cast<std::ptrdiff_t>(at), end);
      }
      auto path = start("v", "v.bin", whole.size());
      for (std::uint32_t seq = 0; seq < chunks.size(); ++seq) {
        // seq ^ 1 swaps each pair. With an odd count the last chunk's partner is past the end, so
        // it goes in its own turn. For five chunks the order is 1, 0, 3, 2, 4.
        std::uint32_t sent = swapped ? seq ^ 1u : seq;
        if (sent >= chunks.size()) sent = seq;
        auto taken = chunk("v", sent, chunks[sent]);
        ASSERT_TRUE(taken) << "chunk " << sent << ": " << taken.error();
      }
      auto outcome = finish("v");
      ASSERT_TRUE(std::holds_alternative<FinishOutcome::Completed>(outcome.value))
          << failed_reason_of(outcome);
      EXPECT_TRUE(content_of(path) == as_string(whole)) << "the received file differs from what was sent";
      // Removing the file frees v.bin, so the next case is not given a numbered name.
      fs::remove(path);
    }
  }
}

TEST_F(Transfers, ParkedBytesStayWithinTheBound) {
  // Parked bytes count against the declared size: drained later, they would
  // otherwise be written past it unchecked.
  auto bystander = start_bystander();
  constexpr std::uint64_t kSmall = 100'000;
  auto small = start("small", "s.bin", kSmall);
  std::uint32_t seq = 1;
  std::expected<void, std::string> taken;
  // Chunk 0 is never sent, so every chunk from seq 1 is parked. The loop stops at the first
  // refused chunk, and the size check never lets parked bytes pass the declared size plus
  // tolerance.
  while ((taken = chunk("small", seq, pattern(kMaxChunkPayload))) && seq <= kMaxReorderChunks) {
    ASSERT_LE(parked("small"), kSmall + kSizeTolerance);
    ++seq;
  }
  ASSERT_FALSE(taken) << "parked " << parked("small") << " bytes for a file of " << kSmall;
  // The total named in the error includes the refused chunk: seq chunks of kMaxChunkPayload each.
  EXPECT_EQ(taken.error(), fmt::format("transfer exceeded declared size: {} > {} (limit {})",
                                       seq * kMaxChunkPayload, kSmall, kSmall + kSizeTolerance));
  EXPECT_TRUE(removed(small));
  finish_bystander(bystander);

  // Four large transfers at once park what they can (the fifth place is the
  // bystander's): whichever bound a transfer reaches first gives it up alone.
  EXPECT_EQ(kMaxParkedBytes, 4u << 20);
  struct Case {
    std::size_t chunk_size;
    std::uint32_t parked_chunks;  // taken before the one that ends it
    std::string error;
  };
  // 16384 × 256 = 4194304, exactly the byte bound, so the 257th chunk hits the count cap first.
  // 16385 × 256 = 4194560 passes the byte bound after 255 are parked. 65536 × 65 = 4259840 does so
  // after 64. A single 8 MiB chunk exceeds it at once.
  const Case cases[] = {
      {16384, 256, "too many out-of-order chunks (256); aborting transfer"},
      {16385, 255, "out-of-order chunks too large: 4194560 bytes (max 4194304); aborting transfer"},
      {65536, 64, "out-of-order chunks too large: 4259840 bytes (max 4194304); aborting transfer"},
      {8u << 20, 0, "out-of-order chunks too large: 8388608 bytes (max 4194304); aborting transfer"},
  };
  bystander = start_bystander();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    const std::string id = "flood" + std::to_string(i);
    SCOPED_TRACE(id);
    // Declaring kMaxOfferSize keeps the size check out of reach, so only the parking bounds end
    // these transfers.
    auto path = start(id, id, kMaxOfferSize);
    // Chunk 0 is written, so parking starts at seq 2 with seq 1 missing.
    ASSERT_TRUE(chunk(id, 0, pattern(c.chunk_size))) << "a chunk in turn is written, not parked";
    std::uint32_t next = 2;
    std::expected<void, std::string> over;
    while ((over = chunk(id, next, pattern(c.chunk_size))) && next <= kMaxReorderChunks + 1) ++next;
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), c.error);
    // next - 2 is the number of chunks parked before the refused one.
    EXPECT_EQ(next - 2, c.parked_chunks);
    EXPECT_EQ(table.active().count(id), 0u) << "given up";
    EXPECT_TRUE(removed(path)) << "the partial file is deleted";
    // Seq 1 would have drained the parked chunks, but the transfer is gone.
    EXPECT_FALSE(chunk(id, 1, pattern(10))) << "nothing more is taken for it";
  }
  EXPECT_EQ(parked_total(), 0u) << "their parked chunks went with them";
  finish_bystander(bystander);
}

// A repeat of seq 0 is parked under a number whose turn has passed, and finish counts it as one
// unwritten chunk.
TEST_F(Transfers, FinishChecksGapsAndLength) {
  auto repeated = start("repeated", "r.bin", 2);
  ASSERT_TRUE(chunk("repeated", 0, pattern(2)));
  ASSERT_TRUE(chunk("repeated", 0, pattern(2))) << "a repeat is parked, never written";
  EXPECT_EQ(failed_reason("repeated"), "1 chunk(s) never written (gap in sequence)");
  EXPECT_TRUE(removed(repeated));

  auto gap = start("gap", "g.bin", 50);
  ASSERT_TRUE(chunk("gap", 0, pattern(10)));
  // Chunks 2 to 4 are parked behind the missing chunk 1, so finish reports three unwritten chunks.
  for (std::uint32_t seq : {2u, 3u, 4u}) ASSERT_TRUE(chunk("gap", seq, pattern(10)));
  EXPECT_EQ(failed_reason("gap"), "3 chunk(s) never written (gap in sequence)");
  EXPECT_TRUE(removed(gap));

  auto truncated = start("truncated", "t.bin", 100);
  ASSERT_TRUE(chunk("truncated", 0, pattern(10)));
  auto outcome = finish("truncated");
  auto* failed = std::get_if<FinishOutcome::Failed>(&outcome.value);
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->reason, "truncated: received 10 of 100 bytes");
  EXPECT_EQ(failed->name, "t.bin");
  EXPECT_TRUE(removed(truncated));

  // Longer than declared (within the tolerance) counts as complete.
  auto longer = start("longer", "l.bin", 1);
  // 20 bytes against a declared 1 is within the tolerance, so the transfer completes at its full
  // length.
  ASSERT_TRUE(chunk("longer", 0, pattern(20)));
  EXPECT_TRUE(std::holds_alternative<FinishOutcome::Completed>(finish("longer").value));
  EXPECT_EQ(fs::file_size(longer), 20u);

  // A pending offer and an unknown id both give NoSuchTransfer, and the pending offer is kept.
  ASSERT_TRUE(table.register_offer("pending", "p.bin", 1));
  EXPECT_TRUE(std::holds_alternative<FinishOutcome::NoSuchTransfer>(finish("pending").value));
  EXPECT_EQ(table.pending().count("pending"), 1u) << "a pending offer stays";
  EXPECT_TRUE(std::holds_alternative<FinishOutcome::NoSuchTransfer>(finish("unknown").value));
}

TEST_F(Transfers, RejectAndDropDeletePartialFilesButTheEndOfTheTableKeepsThem) {
  // Rejecting an unknown id still answers FileReject.
  EXPECT_EQ(table.reject("unknown"), FileEvent(FileReject{"unknown"}));

  auto rejected = start("rejected", "r.bin", 100);
  ASSERT_TRUE(chunk("rejected", 0, pattern(10)));
  EXPECT_EQ(table.reject("rejected"), FileEvent(FileReject{"rejected"}));
  EXPECT_TRUE(removed(rejected));

  auto dropped = start("dropped", "d.bin", 100);
  table.drop("dropped");
  EXPECT_TRUE(removed(dropped));

  fs::path kept;
  {
    // When this table is destroyed it keeps its file instead of deleting it. It flushes the
    // buffered bytes that were in sequence, while the parked chunk 2 is lost.
    IncomingTransfers session(folder());
    ASSERT_TRUE(session.register_offer("k", "k.bin", 100));
    ASSERT_EQ(test::accept_now(session, "k"), FileEvent(FileAccept{"k"}));
    kept = session.active().at("k").path;
    ASSERT_TRUE(rt::block_on(session.handle_chunk(write_file_chunk(fnv1a32("k"), 0, pattern(30)))));
    ASSERT_TRUE(rt::block_on(session.handle_chunk(write_file_chunk(fnv1a32("k"), 2, pattern(30)))));
    // 30 bytes are well under 8192, so they sit only in the writer's buffer.
    EXPECT_EQ(fs::file_size(kept), 0u) << "small writes wait in the buffer";
  }
  EXPECT_TRUE(test::eventually([&] { return content_of(kept) == as_string(pattern(30)); }))
      << "the bytes in sequence are flushed, parked ones lost";
}

// Accepting the same id again opens a new file. The earlier transfer's buffered bytes still reach
// its own file instead of being lost.
TEST_F(Transfers, AnAcceptedIdAcceptedAgainKeepsTheEarlierFile) {
  auto first = start("same", "s.bin", 10);
  ASSERT_TRUE(chunk("same", 0, pattern(4)));
  auto second = start("same", "s.bin", 10);
  EXPECT_NE(first, second);
  EXPECT_TRUE(test::eventually([&] { return content_of(first) == as_string(pattern(4)); }))
      << "the replaced transfer's bytes are flushed";
}

// The buffer holds 8192 bytes. 8000 + 192 fill it exactly without writing. One more byte first
// sends the full buffer and keeps the byte. An 8192-byte write sends the pending byte and then
// goes straight to the file. Three bytes wait until flush.
TEST(BufferedFileWriter, SmallWritesAreGatheredAndLargeOnesGoStraightThrough) {
  test::TempDir dir;
  auto path = dir.path() / "w.bin";
  auto file = platform::File::create_new(path);
  ASSERT_TRUE(file);
  BufferedFileWriter writer(std::move(*file));
  ASSERT_TRUE(writer.write(pattern(8000)));
  EXPECT_EQ(fs::file_size(path), 0u);
  ASSERT_TRUE(writer.write(pattern(192)));
  EXPECT_EQ(fs::file_size(path), 0u) << "exactly full";
  ASSERT_TRUE(writer.write(pattern(1)));
  EXPECT_EQ(fs::file_size(path), 8192u) << "the full buffer went out first";
  ASSERT_TRUE(writer.write(pattern(8192)));
  EXPECT_EQ(fs::file_size(path), 8192u + 1 + 8192) << "the pending byte, then the large piece directly";
  ASSERT_TRUE(writer.write(pattern(3)));
  ASSERT_TRUE(writer.flush());
  EXPECT_EQ(fs::file_size(path), 8192u + 1 + 8192 + 3);
}

}  // namespace
