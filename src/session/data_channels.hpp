// Routing of the viewer's data channels (the viewer opens them, we accept):
// "input" carries one InputEvent per message into the input queue, "files"
// carries file events (text) and chunks (binary) into the files queue, within
// kFilesHeldLimit bytes for all "files" channels of the peer.
#pragma once

#include <string_view>

#include "files/channel.hpp"
#include "input/wire.hpp"
#include "peer/webrtc_peer.hpp"
#include "rt/channel.hpp"

namespace tuvra {

inline constexpr std::string_view kInputChannelLabel = "input";

// The routing, as the peer's data-channel handler; the newest "files"
// channel goes into files_slot, the one the peer was given with it. The
// handlers hold the only senders of both queues, so the queues close once the
// peer is gone.
DataChannelCallback route_data_channels(rt::Sender<InputCommand> input_tx, rt::Sender<FilesMessage> files_tx,
                                        std::shared_ptr<FilesChannelSlot> files_slot);

}  // namespace tuvra
