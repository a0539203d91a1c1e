/*
 * Keeps the table of a viewer's incoming files. register_offer records a pending offer under its
 * safe name; accept turns it into an active transfer with a newly created file; handle_chunk
 * writes chunks in sequence order, parking out-of-order ones; finish flushes and judges whether
 * the file is complete. Each disk step (make, write, flush) goes through on_disk with the table's
 * disk limit and owns copies of what it touches, including a shared writer, so a step still
 * running past the limit keeps its own data alive. A failing transfer is given up: it leaves
 * active_ and its file is deleted on the pool.
 */
#include "files/transfers.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <system_error>

#include "files/naming.hpp"
#include "log/logger.hpp"
#include "platform/os_error.hpp"
#include "rt/blocking_pool.hpp"

namespace tuvra {

namespace {

constexpr std::string_view kTarget = "tuvra_sharer::files";

// Clamps at the maximum instead of wrapping, so max-1 plus 5 gives max. This keeps the
// declared-size check in handle_chunk from being passed through a wrap.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                           : a + b;
}

FileEvent cannot_open(const std::string& id, const std::string& error) {
  TLOG_WARN(kTarget, "cannot open output file: {}", error);
  return FileError{id, fmt::format("cannot open file: {}", error)};
}

// Whoever lets go of the writer last, a runtime thread included, its flush
// and close wait on the disk on the pool.
std::shared_ptr<BufferedFileWriter> writer_for(platform::File file) {
  // The deleter makes the last owner hand the writer to the pool. The writer's destructor flushes
  // and closes there, so the thread dropping it never waits on the disk.
  return std::shared_ptr<BufferedFileWriter>(
      new BufferedFileWriter(std::move(file)), [](BufferedFileWriter* writer) {
        std::unique_ptr<BufferedFileWriter> owned(writer);
        rt::post_may_hang([owned = std::move(owned)]() mutable { owned.reset(); });
      });
}

}  // namespace

// The flush result is discarded; a destructor has no way to report it.
BufferedFileWriter::~BufferedFileWriter() { (void)flush(); }

// Example: with 8,000 bytes buffered, a 100-byte piece does not fit the 192 left. The buffer is
// written, then the piece is buffered. With an empty buffer, a 10,000-byte piece also triggers a
// flush (a no-op), and because it is at least 8,192 bytes it goes straight to the file. If the
// flush fails, the piece is not written and that error is returned.
std::expected<void, std::string> BufferedFileWriter::write(std::span<const std::uint8_t> bytes) {
  if (bytes.size() <= kCapacity - buffer_.size()) {
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    return {};
  }
  if (auto flushed = flush(); !flushed) return flushed;
  if (bytes.size() >= kCapacity) return file_.write_all(bytes);
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  return {};
}

std::expected<void, std::string> BufferedFileWriter::flush() {
  if (buffer_.empty()) return {};
  auto written = file_.write_all(buffer_);
  // The buffer is cleared whether or not the write succeeded, so a later flush does not resend
  // these bytes.
  buffer_.clear();
  return written;
}

// Only this copy's writer is released. A disk step still holding the writer keeps it open until
// that step ends, and then the writer's deleter closes it on the pool.
void ActiveTransfer::abort(ActiveTransfer transfer) {
  transfer.writer.reset();
  rt::post_may_hang([path = std::move(transfer.path)] {
    std::error_code ec;
    std::filesystem::remove(path, ec);
    if (ec) {
      TLOG_WARN(kTarget, "could not remove partial file {}: {}", path.string(),
                platform::os_error_text(ec.value()));
    }
  });
}

std::expected<std::string, std::string> IncomingTransfers::register_offer(const std::string& id,
                                                                          std::string_view name,
                                                                          std::uint64_t size) {
  // Pending offers and active transfers share the one limit of 5. It is checked before the size.
  if (pending_.size() + active_.size() >= kMaxTransfers) return std::unexpected(std::string(kTooManyActive));
  // A size of exactly 2 GiB is still accepted.
  if (size > kMaxOfferSize) return std::unexpected(std::string(kFileTooLarge));
  std::string safe = safe_file_name(name);
  // A repeated id replaces its pending offer without growing the count.
  pending_.insert_or_assign(id, PendingOffer{id, safe, size});
  // offered_ keeps the latest 256 ids, oldest dropped first; a repeated id may appear more than
  // once.
  if (offered_.size() == kRememberedOffers) offered_.pop_front();
  offered_.push_back(id);
  return safe;
}

bool IncomingTransfers::had_offer(const std::string& id) const {
  return pending_.contains(id) || active_.contains(id) ||
         std::find(offered_.begin(), offered_.end(), id) != offered_.end();
}

namespace {

// A file made for an accepted offer. The table takes its file; one still here
// when it is dropped was made after its step's limit had passed, and is
// deleted again by the step that made it, on the pool.
struct MadeFile {
  std::string name;
  std::filesystem::path path;
  std::optional<platform::File> file;

  MadeFile(std::string name, std::filesystem::path path, platform::File file)
      : name(std::move(name)), path(std::move(path)), file(std::move(file)) {}
  MadeFile(const MadeFile&) = delete;
  MadeFile& operator=(const MadeFile&) = delete;
  // Runs only when accept never took the file, meaning the step outlived the disk limit. The file
  // created for it is then removed again.
  ~MadeFile() {
    if (!file) return;
    file->close();
    std::error_code ec;
    std::filesystem::remove(path, ec);
  }
};

// The folder, and a new file in it under the offered name or the first free
// numbered one.
std::expected<std::shared_ptr<MadeFile>, std::string> make_file(const std::filesystem::path& dir,
                                                                const std::string& name) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(platform::os_error_text(ec.value()));

  std::string failure;
  // Tries the plain name first, then "name (1)" up to "name (9999)": 10,000 attempts in all.
  for (unsigned n = 0; n <= kMaxNameCounter; ++n) {
    std::string candidate = n == 0 ? name : numbered_file_name(name, n);
    // The only place a received name becomes a path: it must name an entry
    // of the folder itself.
    if (!is_plain_file_name(candidate)) return std::unexpected(std::string("not a plain file name"));
    std::filesystem::path path = dir / candidate;
    auto file = platform::File::create_new(path);
    if (!file) {
      // If every candidate already exists, the last "exists" error is what gets reported.
      failure = std::move(file.error().text);
      if (file.error().exists) continue;
      break;
    }
    return std::make_shared<MadeFile>(std::move(candidate), std::move(path), std::move(*file));
  }
  return std::unexpected(std::move(failure));
}

}  // namespace

rt::Task<FileEvent> IncomingTransfers::accept(std::string id) {
  // The offer is taken out before the await and is not put back on failure, so a repeated accept
  // of the same id gets "no pending offer".
  auto offer = pending_.extract(id);
  if (offer.empty()) co_return FileError{id, std::string(kNoPendingOffer)};
  const PendingOffer o = std::move(offer.mapped());

  // The step gets its own copies of the folder and name, so it touches nothing of the table's once
  // the limit has passed.
  std::function<std::expected<std::shared_ptr<MadeFile>, std::string>()> make = [dir = dir_, name = o.name] {
    return make_file(dir, name);
  };
  auto made = co_await on_disk(std::move(make), disk_limit_);
  // A step past the limit surfaces here as "cannot open file: the disk did not answer in time".
  if (!made) co_return cannot_open(id, made.error());
  MadeFile& m = **made;
  // The earlier transfer's writer is released through writer_for's deleter, which flushes and
  // closes it on the pool without deleting the file.
  active_.erase(id);  // an earlier transfer of this id keeps its file
  active_.emplace(id, ActiveTransfer{m.name, m.path, writer_for(std::move(*m.file)), o.size, 0, {}, 0});
  // Moving the file out left the optional engaged. Without this reset, the MadeFile destructor
  // would close it and remove the accepted file's path.
  m.file.reset();
  co_return FileAccept{id};
}

FileEvent IncomingTransfers::reject(const std::string& id) {
  drop(id);
  return FileReject{id};
}

// Ids absent from both maps are ignored. offered_ is left alone, so had_offer stays true.
void IncomingTransfers::drop(const std::string& id) {
  pending_.erase(id);
  if (auto node = active_.extract(id); !node.empty()) ActiveTransfer::abort(std::move(node.mapped()));
}

std::expected<void, std::string> IncomingTransfers::give_up(
    std::unordered_map<std::string, ActiveTransfer>::iterator it, std::string error) {
  ActiveTransfer::abort(std::move(active_.extract(it).mapped()));
  return std::unexpected(std::move(error));
}

rt::Task<std::expected<void, std::string>> IncomingTransfers::handle_chunk(
    std::vector<std::uint8_t> message) {
  // The chunk's payload borrows from message, which must outlive every use of chunk.
  auto chunk = read_file_chunk(message);
  if (!chunk) co_return std::unexpected(chunk.error());
  // The id is found by its hash, scanning every active transfer. If two ids share a hash, the
  // first one in the map's iteration order takes the chunk.
  auto it = active_.begin();
  while (it != active_.end() && fnv1a32(it->first) != chunk->id_hash) ++it;
  if (it == active_.end()) {
    co_return std::unexpected(fmt::format("no active transfer for id_hash=0x{:08x}", chunk->id_hash));
  }
  ActiveTransfer& t = it->second;

  // Parked bytes count as received: they are written later without a check
  // of their own.
  std::uint64_t total = saturating_add(saturating_add(t.written, t.parked_bytes), chunk->payload.size());
  std::uint64_t limit = saturating_add(t.size, kSizeTolerance);
  if (total > limit) {
    co_return give_up(
        it, fmt::format("transfer exceeded declared size: {} > {} (limit {})", total, t.size, limit));
  }

  if (chunk->seq != t.next_seq) {
    if (t.reorder.size() >= kMaxReorderChunks) {
      co_return give_up(
          it, fmt::format("too many out-of-order chunks ({}); aborting transfer", t.reorder.size()));
    }
    // A chunk is as large as the viewer's channel takes: the count alone
    // would let a transfer park gigabytes.
    auto same = t.reorder.find(chunk->seq);
    // Re-sending a parked seq replaces it. Example: 3 MiB parked, an old 10 KiB entry for the seq
    // and a new 20 KiB payload give 3 MiB + 10 KiB.
    std::uint64_t parked_after =
        t.parked_bytes - (same == t.reorder.end() ? 0 : same->second.size()) + chunk->payload.size();
    if (parked_after > kMaxParkedBytes) {
      co_return give_up(it, fmt::format("out-of-order chunks too large: {} bytes (max {}); aborting transfer",
                                        parked_after, kMaxParkedBytes));
    }
    // The payload is copied out, because the message it borrows from is not kept.
    t.reorder.insert_or_assign(chunk->seq,
                               std::vector<std::uint8_t>(chunk->payload.begin(), chunk->payload.end()));
    t.parked_bytes = parked_after;
    co_return std::expected<void, std::string>{};
  }

  // In its turn: written in one step with the parked chunks it lets through.
  std::uint64_t bytes = chunk->payload.size();
  std::uint32_t next = t.next_seq + 1;
  std::vector<std::vector<std::uint8_t>> parked;
  // Example: next_seq 4, chunk 4 arrives, 5, 6 and 8 are parked. Chunks 4, 5 and 6 are written,
  // next becomes 7, and 8 stays parked.
  for (auto p = t.reorder.find(next); p != t.reorder.end(); p = t.reorder.find(++next)) {
    bytes += p->second.size();
    t.parked_bytes -= p->second.size();
    parked.push_back(std::move(p->second));
    t.reorder.erase(p);
  }
  // The step owns the writer, the whole message and the drained pieces, matching the ownership
  // rule of on_disk.
  std::function<std::expected<void, std::string>()> write =
      [writer = t.writer, message = std::move(message),
       parked = std::move(parked)]() -> std::expected<void, std::string> {
    // The header is skipped on the moved message itself, since chunk->payload pointed into the
    // moved-from vector.
    if (auto w = writer->write(std::span(message).subspan(kChunkHeaderSize)); !w)
      return std::unexpected(fmt::format("write failed: {}", w.error()));
    for (const auto& piece : parked) {
      if (auto w = writer->write(piece); !w)
        return std::unexpected(fmt::format("write (buffered) failed: {}", w.error()));
    }
    return {};
  };
  // The caller holds the table's lock across the write: the transfer stays
  // where it is meanwhile.
  auto written = co_await on_disk(std::move(write), disk_limit_);
  // A timed-out write may still be running. give_up aborts the transfer, and the file is closed
  // when that step lets go of the writer.
  if (!written && written.error() == kDiskNoAnswer)
    co_return give_up(it, fmt::format("write failed: {}", written.error()));
  if (!written) co_return give_up(it, std::move(written.error()));
  // Counters advance only after a successful write. The drained pieces already left reorder, but a
  // failed write gives up the transfer anyway.
  t.written += bytes;
  t.next_seq = next;
  co_return std::expected<void, std::string>{};
}

rt::Task<FinishOutcome> IncomingTransfers::finish(std::string id) {
  // The transfer leaves active_ whatever the outcome, so a second finish gets NoSuchTransfer.
  auto node = active_.extract(id);
  if (node.empty()) co_return FinishOutcome{FinishOutcome::NoSuchTransfer{}};
  ActiveTransfer& t = node.mapped();

  std::function<std::expected<void, std::string>()> flush = [writer = t.writer] { return writer->flush(); };
  auto flushed = co_await on_disk(std::move(flush), disk_limit_);
  std::optional<std::string> reason;
  // Checked in order: flush failure, then a gap, then truncation. More than the declared size,
  // within the 64 KiB tolerance, still counts as complete.
  if (!flushed) {
    reason = fmt::format("flush failed: {}", flushed.error());
  } else if (!t.reorder.empty()) {
    reason = fmt::format("{} chunk(s) never written (gap in sequence)", t.reorder.size());
  } else if (t.written < t.size) {
    reason = fmt::format("truncated: received {} of {} bytes", t.written, t.size);
  }
  // The node's end lets go of the file.
  if (!reason) co_return FinishOutcome{FinishOutcome::Completed{t.path}};
  // The name is copied first because abort takes t by move.
  std::string name = t.name;
  ActiveTransfer::abort(std::move(t));
  co_return FinishOutcome{FinishOutcome::Failed{std::move(name), std::move(*reason)}};
}

}  // namespace tuvra
