// One streaming session: everything one successful start_streaming made,
// owned here and ended as one unit (see stream_owner.hpp for who publishes
// and ends it).
//
// Its parts are its own, not shared slots: commands reach them through the
// session the owner has published, and a task or callback of the session
// holds only its parts. So nothing of an older session can reach a newer
// one's, whatever order the runtime runs them in, and a step of a teardown
// that finishes late can only touch its own session.
#pragma once

#include <cstdint>
#include <memory>
#include <stop_token>

#include "files/transfer_state.hpp"
#include "input/controller_state.hpp"
#include "media/switch_state.hpp"

namespace tuvra {

class WebRtcPeer;    // peer/webrtc_peer.hpp
class PauseHotkeys;  // input/pause_hotkeys.hpp

class StreamSession {
 public:
  // Identities start at 1; 0 stands for "no session".
  // The input state comes from the start when the peer's callbacks hold it.
  StreamSession(std::uint64_t id, std::shared_ptr<WebRtcPeer> peer,
                std::shared_ptr<InputControllerState> input = std::make_shared<InputControllerState>())
      : id(id),
        peer(std::move(peer)),
        input(std::move(input)),
        files(std::make_shared<FileTransferState>()) {}
  StreamSession(const StreamSession&) = delete;
  StreamSession& operator=(const StreamSession&) = delete;

  const std::uint64_t id;
  const std::shared_ptr<WebRtcPeer> peer;
  // Its end: the streaming loop leaves at its next pass, and a monitor
  // switch on its way drops its capture and makes no controller.
  std::stop_source stop;
  // The controller for the rectangle the video shows, and the person's pause.
  const std::shared_ptr<InputControllerState> input;
  // The incoming transfers.
  const std::shared_ptr<FileTransferState> files;
  // The sender of its streaming loop's switch channel.
  SwitchState switcher;
  // Its hold on the pause hotkeys; set by the start before it publishes.
  std::shared_ptr<PauseHotkeys> hotkeys;
};

}  // namespace tuvra
