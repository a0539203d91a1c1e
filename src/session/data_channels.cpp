#include "session/data_channels.hpp"

#include <fmt/format.h>

#include "log/debug_log.hpp"

namespace tuvra {
namespace {

constexpr std::string_view kTarget = "tuvra_sharer::webrtc_peer";

std::string_view as_text(const std::vector<std::uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

void setup_input_channel(DataChannel& channel, rt::Sender<InputCommand> input_tx) {
  auto close_tx = input_tx;
  channel.set_handlers({
      // Text and binary alike: the flag is not looked at.
      [tx = std::move(input_tx)](ChannelMessage message) -> rt::Task<void> {
        auto event = parse_input_event(as_text(message.bytes));
        if (!event) {
          TLOG_WARN(kTarget, "input channel: failed to parse event: {}", event.error());
          co_return;
        }
        if (!co_await tx.send(InputCommand::apply(std::move(*event)))) {
          TLOG_WARN(kTarget, "input channel: receiver dropped");
        }
      },
      [tx = std::move(close_tx)]() -> rt::Task<void> {
        debug_log("[input] data channel closed — releasing held input");
        (void)co_await tx.send(InputCommand::release_all());
      },
      // A move is a position: while the apply is behind, a run of moves
      // needs only its last one, and the channel stays within its bound.
      [](const ChannelMessage& message) {
        auto event = parse_input_event(as_text(message.bytes));
        return event && std::holds_alternative<InputEvent::MouseMove>(event->value);
      },
  });
}

// Each message takes its share of what the route holds for the files task
// before it goes into the files queue; one that would pass the bound closes
// its channel, as its backlog's bound does, and that channel's later messages
// are dropped.
rt::Task<void> setup_files_channel(std::shared_ptr<DataChannel> channel, rt::Sender<FilesMessage> files_tx,
                                   std::shared_ptr<FilesHeld> held, std::shared_ptr<FilesChannelSlot> slot) {
  {
    auto guard = co_await slot->lock();
    *guard = channel;
  }
  std::weak_ptr<DataChannel> weak = channel;
  auto passed = std::make_shared<bool>(false);
  channel->set_handlers({
      [tx = std::move(files_tx), held = std::move(held), weak = std::move(weak),
       passed = std::move(passed)](ChannelMessage message) -> rt::Task<void> {
        if (*passed) co_return;
        auto share = FilesHeld::take(held, message.bytes.size() + kMessageCost);
        if (!share) {
          *passed = true;
          TLOG_WARN(kTarget, "data channel {}: messages held for the files task passed {} bytes; closing it",
                    kFilesChannelLabel, kFilesHeldLimit);
          if (auto open = weak.lock()) open->close();
          co_return;
        }
        std::optional<FilesMessage> item;
        if (message.is_text) {
          auto event = read_file_event(as_text(message.bytes));
          if (!event) {
            TLOG_WARN(kTarget, "files channel: failed to parse JSON: {}", event.error());
            co_return;
          }
          item.emplace(FilesMessage::Event{std::move(*event)});
        } else {
          item.emplace(FilesMessage::Chunk{std::move(message.bytes)});
        }
        item->held = std::move(share);
        if (!co_await tx.send(std::move(*item))) TLOG_WARN(kTarget, "files channel: receiver dropped");
      },
      nullptr,
      nullptr,
  });
}

}  // namespace

DataChannelCallback route_data_channels(rt::Sender<InputCommand> input_tx, rt::Sender<FilesMessage> files_tx,
                                        std::shared_ptr<FilesChannelSlot> files_slot) {
  return [input_tx = std::move(input_tx), files_tx = std::move(files_tx), slot = std::move(files_slot),
          held = std::make_shared<FilesHeld>()](std::shared_ptr<DataChannel> channel) -> rt::Task<void> {
    const std::string& label = channel->label();
    if (label == kInputChannelLabel) {
      setup_input_channel(*channel, input_tx);
    } else if (label == kFilesChannelLabel) {
      co_await setup_files_channel(channel, files_tx, held, slot);
    } else {
      TLOG_WARN(kTarget, "unexpected data channel: {}", label);
      // It stays open, and what it carries is dropped as it arrives.
      channel->set_handlers({});
    }
  };
}

}  // namespace tuvra
