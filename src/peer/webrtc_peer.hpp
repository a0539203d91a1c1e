// The WebRTC peer of one streaming session. The sharer always answers: the
// viewer offers a receive-only VP8 video and opens the data channels; the
// peer sends one VP8 track ("tuvra" / "video"), reads the viewer's RTCP,
// trickles its candidates, reports ICE state and connection type and hands
// data-channel traffic on. Behind this header sits our adapter over the
// platform's WebRTC stack; nothing here exposes that stack.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "media/rtp_io.hpp"
#include "peer/ice_servers.hpp"
#include "peer/peer_values.hpp"
#include "rt/runtime.hpp"

namespace tuvra {

struct WebRtcPeerImpl;  // peer/webrtc_peer_impl.hpp

class WebRtcPeer {
 public:
  // peer::new. Fails with the stack's error text.
  static rt::Task<std::expected<std::shared_ptr<WebRtcPeer>, std::string>> create(
      std::vector<IceServer> ice_servers, PeerOptions options = {}, PeerCallbacks callbacks = {});
  ~WebRtcPeer();
  WebRtcPeer(const WebRtcPeer&) = delete;
  WebRtcPeer& operator=(const WebRtcPeer&) = delete;

  // Offers and remote candidates are applied in the order of these calls
  // (the call itself takes the place, before the returned task is awaited):
  // a candidate that follows an offer is handed to the stack once the offer
  // is answered, and fails after PeerTimings::candidate_limit.
  //
  // Applies the viewer's offer and answers it; the answer's SDP text. The
  // offer counts only once the stack has accepted it; an answer whose video
  // would not be sent is refused.
  rt::Task<std::expected<std::string, std::string>> set_remote_offer(std::string offer);
  // Refused before an offer is accepted or in progress, and past
  // kMaxRemoteCandidates. Given to the stack on the bundle's m-line.
  rt::Task<std::expected<void, std::string>> add_ice_candidate(IceCandidateInit candidate);
  // Silences the ICE-state handler, ends every wait on the stack, then closes,
  // waiting at most PeerTimings::close_limit.
  rt::Task<std::expected<void, std::string>> close();

  std::shared_ptr<VideoTrack> video_track() const;
  std::shared_ptr<RtpSender> rtp_sender() const;

  const std::shared_ptr<FilesChannelSlot>& files_channel() const { return files_channel_; }

 private:
  WebRtcPeer(std::shared_ptr<WebRtcPeerImpl> impl, std::shared_ptr<FilesChannelSlot> files_channel);
  std::shared_ptr<WebRtcPeerImpl> impl_;
  std::shared_ptr<FilesChannelSlot> files_channel_;
};

}  // namespace tuvra
