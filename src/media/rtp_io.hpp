// Where the stream's RTP goes and its RTCP comes from: the outgoing video
// track and the sender the viewer's reports arrive at. The WebRTC peer
// implements both; the writer and the RTCP reader speak only to these.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "media/rtcp_packets.hpp"
#include "media/rtp_packetizer.hpp"
#include "rt/runtime.hpp"

namespace tuvra {

// What became of a packet that was not refused: sent on, or dropped because
// nothing may leave yet (no applied offer, an unchecked or refused viewer
// certificate, a closed peer).
enum class RtpWrite { Written, Dropped };

// The outgoing video. Takes complete RTP packets; each leaves with the
// negotiated SSRC and payload type.
class VideoTrack {
 public:
  virtual ~VideoTrack() = default;
  virtual std::string_view codec_mime_type() const { return kMimeTypeVp8; }
  virtual rt::Task<std::expected<RtpWrite, std::string>> write_rtp(RtpPacket packet) = 0;
};

// The sender of the video track, from which the viewer's RTCP is read.
class RtpSender {
 public:
  virtual ~RtpSender() = default;
  // The next compound packet, decoded; an error once the peer is closed.
  virtual rt::Task<std::expected<std::vector<RtcpPacket>, std::string>> read_rtcp() = 0;
};

}  // namespace tuvra
