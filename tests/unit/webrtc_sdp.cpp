#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "peer/dtls_check.hpp"
#include "peer/ice_servers.hpp"
#include "peer/sdp.hpp"
#include "peer/webrtc_peer.hpp"
#include "session/stream_start.hpp"
#include "support/debug_log_capture.hpp"
#include "support/fake_app.hpp"

using namespace tuvra;

namespace {

// A browser's offer, cut down: receive-only video with VP8 among others, then data.
const char* kOffer =
    "v=0\r\n"
    "o=- 7891642874206944670 2 IN IP4 127.0.0.1\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "a=group:BUNDLE 0 1\r\n"
    "m=video 9 UDP/TLS/RTP/SAVPF 98 96 97\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=fingerprint:sha-256 3D:4E:A5:DD\r\n"
    "a=mid:0\r\n"
    "a=extmap:4 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01\r\n"
    "a=recvonly\r\n"
    "a=rtcp-fb:96 goog-remb\r\n"
    "a=rtpmap:98 VP9/90000\r\n"
    "a=rtpmap:96 VP8/90000\r\n"
    "a=rtcp-fb:96 transport-cc\r\n"
    "a=rtcp-fb:96 ccm fir\r\n"
    "a=rtcp-fb:96 nack\r\n"
    "a=rtcp-fb:96 nack pli\r\n"
    "a=rtpmap:97 rtx/90000\r\n"
    "a=fmtp:97 apt=96\r\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
    "a=fingerprint:SHA-256 3D:4E:A5:DD\r\n"
    "a=mid:1\r\n";

// What the stack answers to it (shape of webrtcbin 1.22's answer).
const char* kAnswer =
    "v=0\r\n"
    "o=- 8376882159902953656 2 IN IP4 0.0.0.0\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "a=group:BUNDLE 0 1\r\n"
    "m=video 9 UDP/TLS/RTP/SAVPF 96 97\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=mid:0\r\n"
    "a=rtcp-mux\r\n"
    "a=setup:active\r\n"
    "a=extmap:3 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01\r\n"
    "a=rtpmap:96 VP8/90000\r\n"
    "a=rtcp-fb:96 nack\r\n"
    "a=rtcp-fb:96 nack pli\r\n"
    "a=rtcp-fb:96 ccm fir\r\n"
    "a=rtcp-fb:96 transport-cc\r\n"
    "a=rtcp-fb:96 goog-lntf\r\n"
    "a=rtpmap:97 rtx/90000\r\n"
    "a=fmtp:97 apt=96\r\n"
    "a=ssrc-group:FID 12345 2681722651\r\n"
    "a=ssrc:12345 msid:tuvra webrtctransceiver0\r\n"
    "a=ssrc:12345 cname:user@host\r\n"
    "a=ssrc:2681722651 msid:tuvra webrtctransceiver0\r\n"
    "a=sendonly\r\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
    "a=mid:1\r\n"
    "a=rtcp-fb:96 transport-cc\r\n";

TEST(WebRtcSdp, OfferSummary) {
  auto s = sdp::inspect_offer(kOffer);
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->media_count, 2u);
  EXPECT_EQ(s->video_mline, 0u);
  EXPECT_EQ(s->vp8_payload_type, 96) << "VP8 is read from the offer, not assumed";
  EXPECT_TRUE(s->vp8_has_remb) << "goog-remb before the rtpmap line still counts";
  ASSERT_EQ(s->fingerprints.size(), 2u);
  EXPECT_EQ(s->fingerprints[1].algorithm, "sha-256");

  std::string data_first = std::string(kOffer);
  auto video = data_first.find("m=video");
  auto app = data_first.find("m=application");
  data_first = data_first.substr(0, video) + data_first.substr(app) + data_first.substr(video, app - video);
  auto moved = sdp::inspect_offer(data_first);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->video_mline, 1u);
  EXPECT_EQ(moved->vp8_payload_type, 96);
  EXPECT_EQ(moved->bundle_mline, 1u) << "the bundle's transport is on the m-line of its first media id";
  EXPECT_EQ(s->bundle_mline, 0u);

  std::string unbundled = std::string(kOffer);
  unbundled.erase(unbundled.find("a=group:BUNDLE 0 1\r\n"), 20);
  auto alone = sdp::inspect_offer(unbundled);
  ASSERT_TRUE(alone);
  EXPECT_FALSE(alone->bundle_mline);
  std::string reordered = std::string(kOffer);
  reordered.replace(reordered.find("BUNDLE 0 1"), 10, "BUNDLE 1 0");
  EXPECT_EQ(sdp::inspect_offer(reordered)->bundle_mline, 1u);

  std::string unlisted = std::string(kOffer);
  unlisted.replace(unlisted.find("98 96 97"), 8, "98 97");
  auto no_vp8 = sdp::inspect_offer(unlisted);
  ASSERT_TRUE(no_vp8);
  EXPECT_FALSE(no_vp8->vp8_payload_type) << "a VP8 rtpmap whose type the m-line does not list is not offered";
}

// The answer webrtcbin gives when it found no sending transceiver for the
// video: only the payload type, inactive, no SSRC.
TEST(WebRtcSdp, AnswerWithoutSendingVideoIsNamed) {
  auto offer = sdp::inspect_offer(kOffer);
  ASSERT_TRUE(offer);
  EXPECT_EQ(sdp::video_answer_defect(kAnswer, *offer), std::nullopt);
  auto without = [](std::string text, std::initializer_list<std::string> lines) {
    for (const auto& l : lines) text.erase(text.find(l), l.size());
    return text;
  };
  std::string inactive = without(kAnswer, {"a=sendonly\r\n"});
  inactive.insert(inactive.find("m=application"), "a=inactive\r\n");
  std::string no_ssrc = without(
      kAnswer, {"a=ssrc-group:FID 12345 2681722651\r\n", "a=ssrc:12345 msid:tuvra webrtctransceiver0\r\n",
                "a=ssrc:12345 cname:user@host\r\n", "a=ssrc:2681722651 msid:tuvra webrtctransceiver0\r\n"});
  std::string data_only = kAnswer;
  data_only.erase(data_only.find("m=video"), data_only.find("m=application") - data_only.find("m=video"));
  EXPECT_EQ(sdp::video_answer_defect(inactive, *offer), "the answer's video section does not send");
  EXPECT_EQ(sdp::video_answer_defect(no_ssrc, *offer), "the answer's video section names no SSRC");
  EXPECT_EQ(sdp::video_answer_defect(data_only, *offer), "the answer has no video section")
      << "the data section at the video's place is no video";
  // Direction and SSRC lines of the data section do not count for the video.
  std::string elsewhere = without(kAnswer, {"a=sendonly\r\n"}) + "a=sendonly\r\n";
  EXPECT_EQ(sdp::video_answer_defect(elsewhere, *offer), "the answer's video section does not send");
}

TEST(WebRtcSdp, TextsThatAreNoOffer) {
  const char* bad[] = {"",
                       "hello",
                       "v=1\r\no=x\r\ns=-\r\nm=video 9 RTP/AVP 96\r\n",
                       "v=0\r\ns=-\r\nm=video 9 X 96\r\n",
                       "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\n",
                       "v=0\r\no=x\r\ns=-\r\nnot a line\r\nm=video 9 X 96\r\n",
                       "v=0\r\no=x\r\ns=-\r\nm=video\r\n"};
  for (auto text : bad) EXPECT_FALSE(sdp::inspect_offer(text)) << text;
  EXPECT_TRUE(sdp::inspect_offer("v=0\no=x\ns=-\nm=video 9 X 96\n")) << "bare line feeds are fine";
}

TEST(WebRtcSdp, AnswerPromisesOnlyWhatWeActOn) {
  auto offer = sdp::inspect_offer(kOffer);
  ASSERT_TRUE(offer);
  std::string edited = sdp::edit_answer(kAnswer, *offer);
  const char* video_section =
      "m=video 9 UDP/TLS/RTP/SAVPF 96 97\r\n"
      "c=IN IP4 0.0.0.0\r\n"
      "a=mid:0\r\n"
      "a=msid:tuvra video\r\n"
      "a=rtcp-mux\r\n"
      "a=setup:active\r\n"
      "a=rtpmap:96 VP8/90000\r\n"
      "a=rtcp-fb:96 nack\r\n"
      "a=rtcp-fb:96 nack pli\r\n"
      "a=rtcp-fb:96 ccm fir\r\n"
      "a=rtcp-fb:96 goog-remb\r\n"
      "a=rtpmap:97 rtx/90000\r\n"
      "a=fmtp:97 apt=96\r\n"
      "a=ssrc-group:FID 12345 2681722651\r\n"
      "a=ssrc:12345 msid:tuvra video\r\n"
      "a=ssrc:12345 cname:user@host\r\n"
      "a=ssrc:2681722651 msid:tuvra video\r\n"
      "a=sendonly\r\n";
  EXPECT_NE(edited.find(video_section), std::string::npos) << edited;
  EXPECT_TRUE(edited.starts_with("v=0\r\no=- 8376882159902953656"));
  EXPECT_TRUE(edited.ends_with(
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:1\r\na=rtcp-fb:96 transport-cc\r\n"))
      << "other sections are left alone";

  // Without goog-remb in the offer none is promised; an existing a=msid is rewritten, not doubled.
  std::string offer_text = kOffer;
  offer_text.erase(offer_text.find("a=rtcp-fb:96 goog-remb\r\n"), 24);
  auto plain = sdp::inspect_offer(offer_text);
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->vp8_has_remb);
  std::string answer = kAnswer;
  answer.insert(answer.find("a=rtcp-mux"), "a=msid:x y\r\na=rtcp-fb:96 goog-remb\r\n");
  std::string edited2 = sdp::edit_answer(answer, *plain);
  EXPECT_EQ(edited2.find("goog-remb"), std::string::npos);
  EXPECT_EQ(edited2.find("a=msid:tuvra video"), edited2.rfind("a=msid:tuvra video"));
  EXPECT_NE(edited2.find("a=mid:0\r\na=msid:tuvra video\r\n"), std::string::npos);
}

TEST(WebRtcSdp, Candidates) {
  auto c = sdp::parse_candidate(
      "candidate:842163049 1 udp 1677729535 192.168.1.5 46154 typ srflx raddr 10.0.0.1 "
      "rport 46155 generation 0 network-id 1");
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->foundation, "842163049");
  EXPECT_EQ(c->priority, 1677729535u);
  EXPECT_EQ(c->address, "192.168.1.5");
  EXPECT_EQ(c->port, 46154);
  EXPECT_EQ(c->type, "srflx");
  EXPECT_EQ(c->related_address, "10.0.0.1");
  EXPECT_EQ(c->related_port, 46155);
  EXPECT_EQ(sdp::format_candidate(*c),
            "842163049 1 udp 1677729535 192.168.1.5 46154 typ srflx raddr 10.0.0.1 rport 46155 generation 0 "
            "network-id 1");
  EXPECT_TRUE(sdp::parse_candidate("a=candidate:1 1 UDP 2015363327 fe80::1 5000 typ host"));
  EXPECT_TRUE(sdp::parse_candidate("1 2 tcp 1 abc.local 9 typ host tcptype active"));

  const char* bad[] = {"",
                       "candidate:",
                       "1 1 udp 1 1.2.3.4 5 host",
                       "1 0 udp 1 1.2.3.4 5 typ host",
                       "1 1 udp x 1.2.3.4 5 typ host",
                       "1 1 udp 1 1.2.3.4 70000 typ host",
                       "1 1 udp 1 1.2.3.4 5 typ host raddr",
                       "f\xc3\xa4 1 udp 1 1.2.3.4 5 typ host",
                       "1 1 udp 1 1.2.3.4 5 typ srflx raddr 1.1.1.1 rport x"};
  for (auto text : bad) EXPECT_FALSE(sdp::parse_candidate(text)) << text;
}

TEST(WebRtcSdp, PublicAddressStandsInForUdpHostCandidates) {
  auto host = sdp::parse_candidate("1 1 UDP 2015363327 192.168.1.20 50000 typ host");
  ASSERT_TRUE(host);
  auto srflx = sdp::public_srflx_for(*host, *parse_ip("8.8.4.4"));
  ASSERT_TRUE(srflx);
  EXPECT_EQ(sdp::format_candidate(*srflx),
            "91 1 UDP 1679819007 8.8.4.4 50000 typ srflx raddr 192.168.1.20 rport 50000");
  EXPECT_FALSE(sdp::public_srflx_for(*host, *parse_ip("2a00:1450::1"))) << "another address family";
  auto tcp = sdp::parse_candidate("1 1 TCP 1 192.168.1.20 9 typ host tcptype active");
  EXPECT_FALSE(sdp::public_srflx_for(*tcp, *parse_ip("8.8.4.4")));
  auto relay = sdp::parse_candidate("1 1 udp 1 192.168.1.20 9 typ relay raddr 1.2.3.4 rport 5");
  EXPECT_FALSE(sdp::public_srflx_for(*relay, *parse_ip("8.8.4.4")));
}

TEST(WebRtcIceServers, UrlsBecomeStackUris) {
  struct Case {
    const char* url;
    const char* address;
    const char* uri;
  };
  const Case cases[] = {
      {"turn:relay.example.net:3478?transport=udp", "192.0.2.7",
       "turn://u%3Ase%40r:p%2Fw%20d@192.0.2.7:3478?transport=udp"},
      {"turns:relay.example.net?transport=tcp", "192.0.2.7",
       "turns://u%3Ase%40r:p%2Fw%20d@192.0.2.7:5349?transport=tcp"},
      {"TURN:[2001:db8::9]:3479", "2001:db8::9", "turn://u%3Ase%40r:p%2Fw%20d@[2001:db8::9]:3479"},
      {"stun:stun.example.org", "198.51.100.1", "stun://198.51.100.1:3478"},
      {"turn://10.0.0.1:478", "10.0.0.1", "turn://u%3Ase%40r:p%2Fw%20d@10.0.0.1:478"},
  };
  for (const auto& c : cases) {
    auto url = parse_ice_url(c.url);
    ASSERT_TRUE(url) << c.url << ": " << url.error();
    EXPECT_EQ(stack_server_uri(*url, c.address, "u:se@r", "p/w d"), c.uri) << c.url;
  }
  const char* bad[] = {"relay.example.net", "http://x",   "turn:",          "turn:host:0",
                       "turn:host:99999",   "turn:host:", "turn:user@host", "turn:[2001:db8::1",
                       "turn:[nothost]:1",  "turn:[::1]x"};
  for (auto url : bad) EXPECT_FALSE(parse_ice_url(url)) << url;
  auto error = parse_ice_url("http://10.1.2.3:80");
  ASSERT_FALSE(error);
  EXPECT_EQ(error.error(), "invalid ICE server URL http://10.xxx:80: unknown scheme")
      << "the log text is redacted";
}

TEST(WebRtcIceState, SelectedPairClassification) {
  using Kind = IceStatsReport::Kind;
  auto pair = [](std::string id, bool ok, bool nominated, std::string l, std::string r) {
    return IceStatsReport::Entry{std::move(id), Kind::CandidatePair, ok, nominated,
                                 std::move(l),  std::move(r),        ""};
  };
  auto cand = [](std::string id, Kind kind, std::string type) {
    return IceStatsReport::Entry{std::move(id), kind, false, false, "", "", std::move(type)};
  };
  struct Case {
    const char* what;
    IceStatsReport report;
    std::optional<bool> relayed;
  };
  const Case cases[] = {
      {"no pair", {{cand("L", Kind::LocalCandidate, "relay")}}, std::nullopt},
      {"pair not nominated",
       {{pair("p", true, false, "L", "R"), cand("L", Kind::LocalCandidate, "relay")}},
       std::nullopt},
      {"pair not succeeded", {{pair("p", false, true, "L", "R")}}, std::nullopt},
      {"host to host",
       {{pair("p", true, true, "L", "R"), cand("L", Kind::LocalCandidate, "host"),
         cand("R", Kind::RemoteCandidate, "host")}},
       false},
      {"srflx and prflx",
       {{pair("p", true, true, "L", "R"), cand("L", Kind::LocalCandidate, "srflx"),
         cand("R", Kind::RemoteCandidate, "prflx")}},
       false},
      {"local relay",
       {{pair("p", true, true, "L", "R"), cand("L", Kind::LocalCandidate, "relay"),
         cand("R", Kind::RemoteCandidate, "host")}},
       true},
      {"remote relay",
       {{pair("p", true, true, "L", "R"), cand("L", Kind::LocalCandidate, "host"),
         cand("R", Kind::RemoteCandidate, "relay")}},
       true},
      {"missing candidates count as direct", {{pair("p", true, true, "L", "R")}}, false},
      {"a relay entry of the wrong kind is not relay",
       {{pair("p", true, true, "L", "R"), cand("L", Kind::RemoteCandidate, "relay"),
         cand("R", Kind::LocalCandidate, "relay")}},
       false},
      {"the first nominated pair decides",
       {{pair("a", true, false, "X", "X"), pair("b", true, true, "L", "R"), pair("c", true, true, "X", "X"),
         cand("X", Kind::LocalCandidate, "relay"), cand("L", Kind::LocalCandidate, "host")}},
       false},
  };
  for (const auto& c : cases) EXPECT_EQ(selected_pair_is_relay(c.report), c.relayed) << c.what;
}

TEST(WebRtcIceState, CandidatePayloadAndStateTexts) {
  auto payload = ice_relay_payload({"candidate:1 1 udp 5 10.0.0.1 9 typ host", "", 0, std::nullopt});
  EXPECT_EQ(payload.dump(),
            R"({"candidate":{"candidate":"candidate:1 1 udp 5 10.0.0.1 9 typ host","sdpMLineIndex":0,)"
            R"("sdpMid":"","usernameFragment":null},"kind":"ice"})");
  EXPECT_EQ(
      ice_relay_payload({"c", std::nullopt, std::nullopt, "u"}).dump(),
      R"({"candidate":{"candidate":"c","sdpMLineIndex":null,"sdpMid":null,"usernameFragment":"u"},"kind":"ice"})");
}

// The page tells a lost link ("disconnected", "failed", "closed") from a
// working one by these names; each state reaches it, and the diagnostic log,
// as one event of its own.
TEST(WebRtcIceState, EachStateReachesThePageAndTheLogByName) {
  test::DebugLogCapture log;
  auto app = std::make_shared<test::FakeApp>();
  const IceStateCallback on_state = on_ice_state_changed(app);
  const std::pair<IceConnectionState, const char*> states[] = {
      {IceConnectionState::Unspecified, "unspecified"}, {IceConnectionState::New, "new"},
      {IceConnectionState::Checking, "checking"},       {IceConnectionState::Connected, "connected"},
      {IceConnectionState::Completed, "completed"},     {IceConnectionState::Disconnected, "disconnected"},
      {IceConnectionState::Failed, "failed"},           {IceConnectionState::Closed, "closed"}};
  std::vector<test::EmittedEvent> expected_events;
  std::vector<std::string> expected_lines;
  for (auto [state, text] : states) {
    on_state(state);
    expected_events.push_back({"ice-state", json::Json(text), "\"" + std::string(text) + "\""});
    expected_lines.push_back("[ice-state] " + std::string(text));
  }
  const auto events = app->events();
  ASSERT_EQ(events.size(), expected_events.size());
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].name, expected_events[i].name);
    EXPECT_EQ(events[i].payload, expected_events[i].payload);
    EXPECT_EQ(events[i].text, expected_events[i].text);
  }
  EXPECT_EQ(log.lines(), expected_lines);
}

// A throw-away self-signed certificate in PEM.
std::string make_certificate() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("viewer"), -1, -1, 0);
  X509_set_issuer_name(x, X509_get_subject_name(x));
  X509_sign(x, key, EVP_sha256());
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, x);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  X509_free(x);
  EVP_PKEY_free(key);
  return pem;
}

TEST(WebRtcDtls, CertificateMustMatchEveryOfferedFingerprint) {
  std::string pem = make_certificate();
  auto sha256 = certificate_fingerprint(pem, "sha-256");
  ASSERT_TRUE(sha256) << sha256.error();
  EXPECT_EQ(sha256->size(), 32u * 3 - 1);
  auto sha1 = certificate_fingerprint(pem, "sha-1");
  ASSERT_TRUE(sha1);
  std::string lower = *sha256;
  for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));

  EXPECT_TRUE(check_certificate(pem, {{"sha-256", *sha256}}));
  EXPECT_TRUE(check_certificate(pem, {{"sha-256", lower}, {"sha-1", *sha1}})) << "hex case does not matter";
  std::string other = *sha256;
  other[0] = other[0] == 'A' ? 'B' : 'A';
  auto mismatch = check_certificate(pem, {{"sha-256", *sha256}, {"sha-256", other}});
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error(), "the remote certificate does not match the offer's sha-256 fingerprint");
  EXPECT_FALSE(check_certificate(pem, {})) << "an offer without fingerprint cannot be verified";
  EXPECT_FALSE(check_certificate(pem, {{"md-17", *sha256}}));
  EXPECT_FALSE(check_certificate("not a certificate", {{"sha-256", *sha256}}));
  EXPECT_FALSE(check_certificate(make_certificate(), {{"sha-256", *sha256}})) << "another certificate";
}

}  // namespace
