// IncomingTransfers: the sharer's table of the files a viewer sends during
// one streaming session. Offers wait in `pending` for the person's answer;
// accepted files are written in `active`, chunk by chunk in sequence order
// (out-of-order chunks parked, at most 256 per transfer), and completed,
// failed or aborted on the viewer's or the person's word.
//
// Limits: 5 offers and transfers together, 2 GiB declared per file, 64 KiB
// beyond the declared size, counting parked bytes as received. A chunk's
// payload may be as long as the channel delivers: one in its turn is written
// at once, and a transfer parks at most 256 chunks and 4 MiB (never more than
// its declared size plus 64 KiB), so 20 MiB for the whole table. A chunk over
// any limit gives up its transfer alone. Every file is created new under its
// safe name (or a numbered one) inside the download folder; nothing existing
// is opened.
// A file's writes and flushes, its close and the deletion of a given-up one
// run on the blocking pool as work that may hang (a network home, a stalled
// USB disk); a write or flush is waited for at most the table's disk limit,
// and one that passes it gives up its transfer.
// The table has no lock of its own: FileTransferState's mutex guards it.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "files/wire.hpp"
#include "platform/file.hpp"
#include "rt/bounded_call.hpp"
#include "rt/runtime.hpp"

namespace tuvra {

inline constexpr std::size_t kMaxTransfers = 5;
inline constexpr std::uint64_t kMaxOfferSize = std::uint64_t{1} << 31;
inline constexpr std::uint64_t kSizeTolerance = 65536;
inline constexpr std::size_t kMaxReorderChunks = 256;
// What one transfer may hold parked, whatever the size of its chunks.
inline constexpr std::uint64_t kMaxParkedBytes = std::uint64_t{4} << 20;
inline constexpr unsigned kMaxNameCounter = 9999;
// How many of the latest offers a table remembers having had, answered or not.
inline constexpr std::size_t kRememberedOffers = 256;

// How long one read or write of a transferred file (at most one message of
// the channel, 8 MiB) may take before its disk counts as hung.
inline constexpr std::chrono::seconds kDiskLimit{20};

inline constexpr std::string_view kDiskNoAnswer = "the disk did not answer in time";
inline constexpr std::string_view kTooManyActive = "too-many-active";
inline constexpr std::string_view kFileTooLarge = "file-too-large";
inline constexpr std::string_view kNoPendingOffer = "no pending offer";

// One step on a transferred file (open, read, write, flush) on the blocking
// pool as work that may hang, waited for at most `limit`; past it, the step's
// result is kDiskNoAnswer. The step owns what it touches (the file, the
// bytes): one still running after the limit touches nothing of its caller's,
// and its file stays open until it ends, so no later file gets its
// descriptor.
template <class T>
rt::Task<std::expected<T, std::string>> on_disk(std::function<std::expected<T, std::string>()> step,
                                                rt::Duration limit) {
  auto done = co_await rt::call_may_hang_within(std::move(step), limit);
  if (!done) co_return std::unexpected(std::string(kDiskNoAnswer));
  co_return std::move(*done);
}

// Appends through an 8,192-byte buffer: a piece that fits is only copied; else
// the buffer goes out first and a piece of a whole buffer or more is written
// directly. Dropping it flushes (errors ignored) and closes the file.
class BufferedFileWriter {
 public:
  static constexpr std::size_t kCapacity = 8192;
  explicit BufferedFileWriter(platform::File file) : file_(std::move(file)) { buffer_.reserve(kCapacity); }
  BufferedFileWriter(BufferedFileWriter&&) noexcept = default;
  // Replacing a writer would drop its buffered bytes unwritten.
  BufferedFileWriter& operator=(BufferedFileWriter&&) = delete;
  ~BufferedFileWriter();

  std::expected<void, std::string> write(std::span<const std::uint8_t> bytes);
  std::expected<void, std::string> flush();

 private:
  platform::File file_;
  std::vector<std::uint8_t> buffer_;
};

struct PendingOffer {
  std::string id;
  std::string name;  // safe name
  std::uint64_t size = 0;
};

struct ActiveTransfer {
  std::string name;  // as created in the folder
  std::filesystem::path path;
  // Used only by steps on the pool, one at a time; dropped by its last owner,
  // it is flushed and closed on the pool too.
  std::shared_ptr<BufferedFileWriter> writer;
  std::uint64_t size = 0;
  std::uint64_t written = 0;
  std::map<std::uint32_t, std::vector<std::uint8_t>> reorder;
  std::uint32_t next_seq = 0;
  // The bytes held in reorder, kept with it rather than summed per chunk.
  std::uint64_t parked_bytes = 0;

  // Deletes the file on the pool, where it is also closed once no step holds
  // it (a missing file is fine; other failures are only logged).
  static void abort(ActiveTransfer transfer);
};

struct FinishOutcome {
  struct NoSuchTransfer {};
  struct Completed {
    std::filesystem::path path;
  };
  struct Failed {
    std::string name;
    std::string reason;
  };
  std::variant<NoSuchTransfer, Completed, Failed> value;
};

class IncomingTransfers {
 public:
  explicit IncomingTransfers(std::filesystem::path dir, rt::Duration disk_limit = kDiskLimit)
      : dir_(std::move(dir)), disk_limit_(disk_limit) {}

  const std::filesystem::path& dir() const { return dir_; }
  const std::unordered_map<std::string, PendingOffer>& pending() const { return pending_; }
  const std::unordered_map<std::string, ActiveTransfer>& active() const { return active_; }

  // The safe name, or "too-many-active" / "file-too-large".
  std::expected<std::string, std::string> register_offer(const std::string& id, std::string_view name,
                                                         std::uint64_t size);
  // FileAccept, or FileError ("no pending offer", "cannot open file: {}").
  // The folder and the file are made on the pool within the disk limit.
  rt::Task<FileEvent> accept(std::string id);
  // Always FileReject; a transfer under way is aborted.
  FileEvent reject(const std::string& id);
  rt::Task<std::expected<void, std::string>> handle_chunk(std::vector<std::uint8_t> message);
  rt::Task<FinishOutcome> finish(std::string id);
  // The viewer gave the transfer up: forgets the offer, deletes a partial file.
  void drop(const std::string& id);
  // Whether this table had the offer (one of its latest kRememberedOffers):
  // the person's answer to an offer of another session's viewer goes nowhere.
  bool had_offer(const std::string& id) const;

 private:
  std::expected<void, std::string> give_up(std::unordered_map<std::string, ActiveTransfer>::iterator it,
                                           std::string error);

  std::filesystem::path dir_;
  rt::Duration disk_limit_;
  std::unordered_map<std::string, PendingOffer> pending_;
  std::unordered_map<std::string, ActiveTransfer> active_;
  std::deque<std::string> offered_;
};

}  // namespace tuvra
