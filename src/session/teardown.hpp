// The end of a session from the sharer's side (disconnect_streaming): an
// optional goodbye, the optional end of ad-hoc signalling, the relayed-bytes
// report, then the peer, the input controller, the pause hotkeys, the file
// transfers and the streaming loop, in that order, and "streaming-stopped".
// It never fails; what goes wrong on the way is only logged.
//
// It tears down the session the stream owner has published (see
// stream_owner.hpp), in its turn: after every start's check or publication and
// every teardown the page asked for earlier. Every step of those is bounded,
// so the turn comes within a bound too.
//
// It also always answers: every wait on something outside the program (a
// backend queue, the WebRTC stack, the X server, the helper) and every wait
// for a state that another command holds has a limit. A state that cannot be
// had in time is emptied by a task of its own as soon as it is free, if it
// still holds this session's part then. With the default timings the command
// answers within 40 s of its turn in the worst case (every limit reached)
// and in a few milliseconds normally.
#pragma once

#include <chrono>
#include <optional>

#include "rt/runtime.hpp"
#include "session/dispatcher.hpp"

namespace tuvra {

struct TeardownTimings {
  // Time the goodbye gets to leave before signalling may close.
  rt::Duration bye_grace = std::chrono::milliseconds(80);
  // Upper bound of the wait for room in a full queue for the goodbye, so a
  // stalled connection cannot hold the teardown up; the same for the
  // connection-ended report.
  rt::Duration bye_send_limit = std::chrono::seconds(2);
  // Wait for a state another command holds (an offer being answered, a file
  // being sent, an input event being injected).
  rt::Duration lock_limit = std::chrono::seconds(3);
  // The WebRTC stack's close, and the release of held input (X requests and a
  // helper write of up to 2 s).
  rt::Duration close_limit = std::chrono::seconds(5);
  // Both pause hotkeys; each X call has its own limit below this.
  rt::Duration hotkey_limit = std::chrono::seconds(7);
  // The wait for the turn. Everything ahead is bounded; should it still take
  // longer, the teardown goes ahead and takes only its session's own parts.
  rt::Duration turn_limit = std::chrono::seconds(90);
};

rt::Task<void> disconnect_streaming(CommandContext ctx, std::optional<bool> keep_signaling,
                                    std::optional<bool> send_bye, TeardownTimings timings = {});

}  // namespace tuvra
