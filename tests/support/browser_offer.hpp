// A browser's offer as a viewer sends it: receive-only VP8 video with the
// usual feedback, and the data channels.
#pragma once

namespace tuvra::test {

inline constexpr const char* kBrowserOffer =
    "v=0\r\no=- 7891642874206944670 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0 1\r\n"
    "a=extmap-allow-mixed\r\na=msid-semantic: WMS\r\n"
    "m=video 9 UDP/TLS/RTP/SAVPF 96\r\nc=IN IP4 0.0.0.0\r\na=rtcp:9 IN IP4 0.0.0.0\r\n"
    "a=ice-ufrag:sR0r\r\na=ice-pwd:m0dqORukHAvqQIJb5pwf+BKf\r\na=ice-options:trickle\r\n"
    "a=fingerprint:sha-256 "
    "3D:4E:A5:DD:4E:A6:02:08:FD:BE:16:63:50:2C:47:97:C2:77:AB:5B:AD:C7:20:FB:2E:9B:87:E5:B1:93:BF:C5\r\n"
    "a=setup:actpass\r\na=mid:0\r\n"
    "a=extmap:4 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01\r\n"
    "a=recvonly\r\na=rtcp-mux\r\na=rtcp-rsize\r\na=rtpmap:96 VP8/90000\r\na=rtcp-fb:96 goog-remb\r\n"
    "a=rtcp-fb:96 transport-cc\r\na=rtcp-fb:96 ccm fir\r\na=rtcp-fb:96 nack\r\na=rtcp-fb:96 nack pli\r\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\n"
    "a=ice-ufrag:sR0r\r\na=ice-pwd:m0dqORukHAvqQIJb5pwf+BKf\r\na=ice-options:trickle\r\n"
    "a=fingerprint:sha-256 "
    "3D:4E:A5:DD:4E:A6:02:08:FD:BE:16:63:50:2C:47:97:C2:77:AB:5B:AD:C7:20:FB:2E:9B:87:E5:B1:93:BF:C5\r\n"
    "a=setup:actpass\r\na=mid:1\r\na=sctp-port:5000\r\na=max-message-size:262144\r\n";

}  // namespace tuvra::test
