// The end of a session from the sharer's side (disconnect_streaming): an
// optional goodbye, the optional end of ad-hoc signalling, the relayed-bytes
// report, then the session's peer, input controller, pause hotkeys, file
// transfers and streaming loop, in that order, and "streaming-stopped".
// It never fails; what goes wrong on the way is only logged.
//
// It takes the session the stream owner has published (see stream_owner.hpp)
// in its turn: after every start's check or publication and every teardown
// the page asked for earlier. Every step of those is bounded, so the turn
// comes within a bound too; a teardown that still waits longer goes ahead
// and takes the published session all the same, so no later start finds it.
//
// It also always answers: every wait on something outside the program (a
// backend queue, the WebRTC stack, the X server, the helper) and every wait
// for a part that another task holds has a limit. A part that cannot be had
// in time is emptied by a task of its own as soon as it is free; the parts
// are the session's own, so that task can never touch a newer session. With
// the default timings the command answers within 40 s of its turn in the
// worst case (every limit reached) and in a few milliseconds normally.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

#include "rt/runtime.hpp"
#include "session/command_context.hpp"

namespace tuvra {

struct TeardownTimings {
  // Time the goodbye gets to leave before signalling may close.
  rt::Duration bye_grace = std::chrono::milliseconds(80);
  // Upper bound of the wait for room in a full queue for the goodbye, so a
  // stalled connection cannot hold the teardown up; the same for the
  // connection-ended report.
  rt::Duration bye_send_limit = std::chrono::seconds(2);
  // Wait for a part another task holds for a short step (a file event being
  // handled, an input batch's controller being taken).
  rt::Duration lock_limit = std::chrono::seconds(3);
  // The WebRTC stack's close, and the release of held input (X requests and a
  // helper write of up to 2 s).
  rt::Duration close_limit = std::chrono::seconds(5);
  // Both pause hotkeys; each X call has its own limit below this.
  rt::Duration hotkey_limit = std::chrono::seconds(7);
  // The wait for the turn. Everything ahead is bounded; should it still take
  // longer, the teardown goes ahead.
  rt::Duration turn_limit = std::chrono::seconds(90);
};

rt::Task<void> disconnect_streaming(CommandContext ctx, std::optional<bool> keep_signaling,
                                    std::optional<bool> send_bye, TeardownTimings timings = {});

// Ends what a session holds, each part within its limit: the peer, the input
// controller, the pause hotkeys, the file table and the switch channel (so
// its streaming loop ends). A teardown and a start that gives up both end
// their session this way, each with its own log line for a peer close that
// fails: close_line, ": " and the close's error.
rt::Task<void> end_session(std::shared_ptr<StreamSession> session, const TeardownTimings& timings,
                           std::string_view close_line);

}  // namespace tuvra
