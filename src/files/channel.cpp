/*
 * Tracks the bytes the files route holds and sends on the peer's "files" channel under its slot
 * lock. Each share taken adds its cost to bytes_, and destroying that share subtracts it again.
 */
#include "files/channel.hpp"

namespace tuvra {

std::shared_ptr<const FilesHeld::Share> FilesHeld::take(const std::shared_ptr<FilesHeld>& held,
                                                        std::uint64_t cost) {
  std::uint64_t now = held->bytes_.load();
  // On a lost race compare_exchange_weak reloads now, so the limit is checked against the latest
  // total before the cost is added. With 10 held and a limit of 16, a cost of 7 is refused.
  do {
    if (now + cost > kFilesHeldLimit) return nullptr;
  } while (!held->bytes_.compare_exchange_weak(now, now + cost));
  return std::make_shared<const Share>(held, cost);
}

rt::Task<std::expected<void, std::string>> send_file_event(WebRtcPeer& peer, FileEvent event) {
  auto guard = co_await peer.files_channel()->lock();
  if (!*guard) co_return std::unexpected(std::string(kFilesChannelNotOpen));
  auto text = write_file_event(event);
  if (!text) co_return std::unexpected(text.error());
  co_return (*guard)->send_text(*text);
}

rt::Task<std::expected<void, std::string>> send_file_chunk(WebRtcPeer& peer,
                                                           std::vector<std::uint8_t> bytes) {
  auto guard = co_await peer.files_channel()->lock();
  if (!*guard) co_return std::unexpected(std::string(kFilesChannelNotOpen));
  co_return co_await (*guard)->send_binary(std::move(bytes));
}

}  // namespace tuvra
