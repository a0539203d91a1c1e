// The end of a session from the sharer's side (disconnect_streaming): an
// optional goodbye, the optional end of ad-hoc signalling, the relayed-bytes
// report, then the peer, the input controller, the pause hotkeys, the file
// transfers and the streaming loop, in that order, and "streaming-stopped".
// It never fails; what goes wrong on the way is only logged.
#pragma once

#include <chrono>
#include <optional>

#include "lib/dispatcher.hpp"
#include "rt/runtime.hpp"

namespace tuvra {

struct TeardownTimings {
  // Time the goodbye gets to leave before signalling may close.
  rt::Duration bye_grace = std::chrono::milliseconds(80);
  // Upper bound of the wait for room in a full queue for the goodbye, so a
  // stalled connection cannot hold the teardown up.
  rt::Duration bye_send_limit = std::chrono::seconds(2);
};

rt::Task<void> disconnect_streaming(CommandContext ctx, std::optional<bool> keep_signaling,
                                    std::optional<bool> send_bye, TeardownTimings timings = {});

}  // namespace tuvra
