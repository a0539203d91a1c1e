/*
 * Runs both sides of file transfer inside a session. files_task takes items off the files queue
 * one at a time. Chunks go straight to the locked table. Events go through handle_file_event, and
 * any answers it returns are sent to the viewer once the table lock is released. send_file does
 * each disk step through on_disk, then sends an offer, numbered chunks and a done event in that
 * order.
 */
#include "files/files_task.hpp"

#include <fmt/format.h>

#include <functional>
#include <memory>
#include <optional>
#include <system_error>

#include "files/naming.hpp"
#include "log/emit_or_warn.hpp"
#include "log/logger.hpp"
#include "peer/webrtc_peer.hpp"
#include "platform/file.hpp"
#include "platform/os_error.hpp"
#include "platform/random.hpp"

namespace tuvra {

namespace {

constexpr std::string_view kFilesTarget = "tuvra_sharer::files";
constexpr std::string_view kTaskTarget = "tuvra_sharer";

// The offer is registered under a sanitized name. A refusal is logged and answered with a
// FileError carrying the reason. An accepted offer only tells the page and needs no answer.
std::vector<FileEvent> on_offer(IncomingTransfers& table, const FileOffer& offer, EventSink& events) {
  auto safe = table.register_offer(offer.id, offer.name, offer.size);
  if (!safe) {
    TLOG_WARN(kFilesTarget, "offer id={} refused: {} (size {})", offer.id, safe.error(), offer.size);
    return {FileError{offer.id, safe.error()}};
  }
  emit_or_warn(events, "file-offer",
               json::Json{{"id", offer.id}, {"name", *safe}, {"size", offer.size}, {"mime", offer.mime}},
               kFilesTarget);
  return {};
}

// finish decides the outcome. A completed file goes to the page with its path made valid UTF-8. A
// failed one goes to the page and, as an incomplete-transfer error, to the viewer. Any other
// outcome yields no answer.
rt::Task<std::vector<FileEvent>> on_done(IncomingTransfers& table, const FileDone& done, EventSink& events) {
  auto outcome = co_await table.finish(done.id);
  std::vector<FileEvent> answers;
  if (auto* completed = std::get_if<FinishOutcome::Completed>(&outcome.value)) {
    emit_or_warn(events, "file-received", json::Json{{"path", utf8_lossy(completed->path.native())}},
                 kFilesTarget);
  } else if (auto* failed = std::get_if<FinishOutcome::Failed>(&outcome.value)) {
    TLOG_WARN(kFilesTarget, "transfer '{}' failed on done: {}", failed->name, failed->reason);
    emit_or_warn(events, "file-failed", json::Json{{"name", failed->name}, {"reason", failed->reason}},
                 kFilesTarget);
    answers.push_back(FileError{done.id, std::string(kIncompleteTransfer)});
  }
  co_return answers;
}

}  // namespace

rt::Task<std::vector<FileEvent>> handle_file_event(IncomingTransfers& table, FileEvent event,
                                                   EventSink& events) {
  if (auto* offer = std::get_if<FileOffer>(&event.value)) co_return on_offer(table, *offer, events);
  if (auto* done = std::get_if<FileDone>(&event.value)) co_return co_await on_done(table, *done, events);
  if (auto* error = std::get_if<FileError>(&event.value)) {
    // An error from the viewer drops that transfer's entry and gets no answer.
    table.drop(error->id);
    TLOG_WARN(kFilesTarget, "file transfer error for id={}: {}", error->id, error->message);
  }
  // The viewer's accept or reject of our own offers: we never wait for them.
  co_return std::vector<FileEvent>();
}

rt::Task<void> files_task(std::shared_ptr<EventSink> events, rt::Receiver<FilesMessage> queue,
                          std::shared_ptr<FileTransferState> files, std::weak_ptr<WebRtcPeer> peer) {
  while (auto item = co_await queue.recv()) {
    if (auto* chunk = std::get_if<FilesMessage::Chunk>(&item->value)) {
      auto table = co_await files->lock();
      // A null table means the session's transfer state is gone, so the item is dropped. Its held
      // share goes with it.
      if (!*table) continue;
      if (auto handled = co_await (*table)->handle_chunk(std::move(chunk->bytes)); !handled) {
        TLOG_WARN(kTaskTarget, "file chunk error: {}", handled.error());
      }
      continue;
    }
    std::vector<FileEvent> answers;
    {
      auto table = co_await files->lock();
      if (!*table) continue;
      FileEvent event = std::move(std::get<FilesMessage::Event>(item->value).event);
      answers = co_await handle_file_event(**table, std::move(event), *events);
    }
    if (answers.empty()) continue;
    // The peer is held weakly; once it is gone, the answers are dropped.
    auto own_peer = peer.lock();
    if (!own_peer) continue;
    for (const FileEvent& answer : answers) {
      if (auto sent = co_await send_file_event(*own_peer, answer); !sent) {
        TLOG_WARN(kTaskTarget, "auto-reject send_file_event failed: {}", sent.error());
      }
    }
  }
}

std::string uuid_v4_text(std::array<std::byte, 16> random) {
  // Sets the high nibble of byte 6 to 4 and the top two bits of byte 8 to 10, as a version-4 UUID
  // requires. All other bits stay random.
  random[6] = (random[6] & std::byte{0x0f}) | std::byte{0x40};
  random[8] = (random[8] & std::byte{0x3f}) | std::byte{0x80};
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < random.size(); ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 grouping: 32 hex digits plus 4 dashes
    // make 36 characters.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out += fmt::format("{:02x}", std::to_integer<unsigned>(random[i]));
  }
  return out;
}

std::string new_transfer_id() {
  std::array<std::byte, 16> random;
  platform::fill_random(random);
  return uuid_v4_text(random);
}

rt::Task<std::expected<void, std::string>> send_file(WebRtcPeer& peer, const std::filesystem::path& path,
                                                     rt::Duration disk_limit) {
  std::filesystem::path last = path.filename();
  // A path such as "/tmp/" or one ending in "." or ".." names no file, so nothing is sent.
  if (last.empty() || last == "." || last == "..") co_return std::unexpected(std::string(kPathHasNoFileName));
  std::string name = utf8_lossy(last.native());

  std::function<std::expected<std::uint64_t, std::string>()> measure =
      [path]() -> std::expected<std::uint64_t, std::string> {
    std::error_code ec;
    std::uint64_t size = std::filesystem::file_size(path, ec);
    if (ec) return std::unexpected(platform::os_error_text(ec.value()));
    return size;
  };
  // Each disk step is bounded by disk_limit, and its error text is returned unchanged.
  auto size = co_await on_disk(std::move(measure), disk_limit);
  if (!size) co_return std::unexpected(size.error());

  std::string id = new_transfer_id();
  FileEvent offer = FileOffer{id, name, *size, std::string(mime_for_name(name))};
  if (auto sent = co_await send_file_event(peer, offer); !sent) co_return std::unexpected(sent.error());

  // From here on a failure leaves the viewer an offer and what was sent of the file.
  std::function<std::expected<std::shared_ptr<platform::File>, std::string>()> open =
      [path]() -> std::expected<std::shared_ptr<platform::File>, std::string> {
    auto file = platform::File::open_read(path);
    if (!file) return std::unexpected(file.error());
    return std::make_shared<platform::File>(std::move(*file));
  };
  auto opened = co_await on_disk(std::move(open), disk_limit);
  if (!opened) co_return std::unexpected(opened.error());

  // Each chunk carries a 32-bit hash of the transfer id, not the id itself, plus a sequence number
  // that starts at 0.
  const std::uint32_t id_hash = fnv1a32(id);
  for (std::uint32_t seq = 0;; ++seq) {
    std::function<std::expected<std::vector<std::uint8_t>, std::string>()> read =
        [file = *opened]() -> std::expected<std::vector<std::uint8_t>, std::string> {
      std::vector<std::uint8_t> bytes(kMaxChunkPayload);
      auto n = file->read(bytes);
      if (!n) return std::unexpected(n.error());
      bytes.resize(*n);
      return bytes;
    };
    auto bytes = co_await on_disk(std::move(read), disk_limit);
    if (!bytes) co_return std::unexpected(bytes.error());
    // A read of zero bytes marks the end of the file. An empty file therefore sends an offer and a
    // done with no chunks between them.
    if (bytes->empty()) break;
    auto chunk = write_file_chunk(id_hash, seq, *bytes);
    if (auto sent = co_await send_file_chunk(peer, std::move(chunk)); !sent)
      co_return std::unexpected(sent.error());
  }
  // Done is sent only after every chunk went out. The viewer's accept or reject is never awaited.
  FileEvent done = FileDone{id};
  if (auto sent = co_await send_file_event(peer, done); !sent) co_return std::unexpected(sent.error());
  co_return std::expected<void, std::string>{};
}

}  // namespace tuvra
