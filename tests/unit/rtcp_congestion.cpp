/*
 * Tests RTCP parsing and the congestion controller fed by it. Small builders assemble receiver
 * reports, sender reports, picture-loss and full-intra requests, and REMB feedback as big-endian
 * bytes. parse_rtcp_compound splits a compound buffer into packets, classify_rtcp turns each
 * packet into events, and Congestion::apply turns events into a target bitrate that it stores in
 * StreamCountersState and logs. By the expected values, loss below 2% raises the rate by 8%, loss
 * of 2.3% and 5.1% keeps it, and 10.2% and above cuts it by half the loss. The result stays
 * between 150 and 2500 kbps.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "media/rtcp_reader.hpp"
#include "support/debug_log_capture.hpp"

using namespace tuvra;

namespace {

using Bytes = std::vector<std::uint8_t>;

void put32(Bytes& b, std::uint32_t v) {
  // Appends v most significant byte first, since RTCP fields are big-endian.
  for (int i = 3; i >= 0; --i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// A packet with header (count, type) and the body words; the length is filled in.
Bytes packet(std::uint8_t count, std::uint8_t type, const Bytes& body) {
  // 0x80 puts version 2 in the top two bits with no padding; count fills the low five bits.
  Bytes b{static_cast<std::uint8_t>(0x80 | count), type, 0, 0};
  b.insert(b.end(), body.begin(), body.end());
  // RTCP length counts 32-bit words minus one, so body must be a multiple of four bytes. For
  // example, a 4-byte header plus an 8-byte body gives 2.
  std::size_t words = b.size() / 4 - 1;
  b[2] = static_cast<std::uint8_t>(words >> 8);
  b[3] = static_cast<std::uint8_t>(words);
  return b;
}
Bytes rr(std::vector<std::uint8_t> fractions) {
  Bytes body;
  // Reporter SSRC. Each block below holds a source SSRC, the loss fraction byte, three bytes of
  // cumulative loss and four zero words.
  put32(body, 0x11111111);
  for (auto f : fractions) {
    put32(body, 0x22222222);
    body.push_back(f);
    body.insert(body.end(), {0, 0, 0});
    for (int i = 0; i < 4; ++i) put32(body, 0);
  }
  // The block count goes into the header count field, so rr({}) is a valid empty report.
  return packet(static_cast<std::uint8_t>(fractions.size()), 201, body);
}
Bytes pli() {
  Bytes body;
  // Sender and media SSRC; a PLI has no further fields, and its count field 1 is the feedback
  // type.
  put32(body, 1);
  put32(body, 2);
  return packet(1, 206, body);
}
Bytes fir() {
  Bytes body;
  put32(body, 1);
  put32(body, 0);
  put32(body, 2);
  // The FIR entry is the last two words: the target SSRC, then a word starting with the request
  // sequence number.
  put32(body, 0x05000000);
  return packet(4, 206, body);
}
Bytes remb(std::uint8_t exponent, std::uint32_t mantissa) {
  Bytes body;
  put32(body, 1);
  put32(body, 0);
  // The REMB identifier, followed by an SSRC count of one.
  body.insert(body.end(), {'R', 'E', 'M', 'B', 1});
  // Exponent takes the top six bits and the 18-bit mantissa the rest of three bytes. The bitrate
  // is the mantissa shifted left by the exponent, so remb(3, 125000) means 1,000,000 bit/s.
  body.push_back(static_cast<std::uint8_t>((exponent << 2) | (mantissa >> 16)));
  body.push_back(static_cast<std::uint8_t>(mantissa >> 8));
  body.push_back(static_cast<std::uint8_t>(mantissa));
  put32(body, 0xabcdef01);
  return packet(15, 206, body);
}
Bytes sr(std::uint8_t blocks) {
  Bytes body;
  put32(body, 9);
  // Five zero words after the sender SSRC fill the sender info that comes before the report
  // blocks.
  for (int i = 0; i < 5; ++i) put32(body, 0);
  for (int k = 0; k < blocks; ++k) {
    put32(body, 3);
    // Fraction 200 is non-zero, so a loss event taken from a sender report block would change the
    // event count.
    body.insert(body.end(), {200, 0, 0, 0});
    for (int i = 0; i < 4; ++i) put32(body, 0);
  }
  return packet(blocks, 200, body);
}
Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Flattens every packet's events in packet order, which is the order the tests compare.
std::vector<RtcpEvent> events_of(const Bytes& compound) {
  std::vector<RtcpEvent> out;
  for (auto& p : parse_rtcp_compound(compound)) {
    for (auto& e : classify_rtcp(p)) out.push_back(e);
  }
  return out;
}

RtcpEvent loss(std::uint8_t f) { return {RtcpEvent::Loss{f}}; }
const RtcpEvent kKey{RtcpEvent::KeyframeRequest{}};

TEST(RtcpParse, CompoundPacketsBecomeEventsInOrder) {
  // rr({0, 13}) gives two loss events, pli one key request, remb one Remb, fir one key request,
  // and sr(2) and rr({}) nothing: five in all.
  auto events = events_of(concat({rr({0, 13}), pli(), remb(3, 125000), sr(2), fir(), rr({})}));
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[0], loss(0));
  EXPECT_EQ(events[1], loss(13));
  EXPECT_EQ(events[2], kKey);
  ASSERT_TRUE(std::holds_alternative<RtcpEvent::Remb>(events[3].value));
  // 125000 << 3 = 1,000,000.
  EXPECT_FLOAT_EQ(std::get<RtcpEvent::Remb>(events[3].value).bitrate, 1'000'000.f);
  EXPECT_EQ(events[4], kKey) << "sender report blocks and an empty receiver report give nothing";

  auto parsed = parse_rtcp_compound(remb(3, 125000));
  ASSERT_EQ(parsed.size(), 1u);
  ASSERT_TRUE(std::holds_alternative<RtcpRemb>(parsed[0]));
  // The SSRC list at the end of the REMB is parsed separately from the sender and media SSRC
  // words.
  EXPECT_EQ(std::get<RtcpRemb>(parsed[0]).ssrcs, std::vector<std::uint32_t>{0xabcdef01});
}

TEST(RtcpParse, MalformedInputEndsTheCompoundButKeepsWhatCameBefore) {
  Bytes truncated = rr({5});
  truncated.resize(truncated.size() - 4);  // header still claims the full length
  struct Case {
    const char* what;
    Bytes bytes;
    std::size_t packets;
  };
  Bytes wrong_version = pli();
  // 0x41 puts 1 in the version bits.
  wrong_version[0] = 0x41;
  Bytes too_many_blocks = rr({1});
  too_many_blocks[0] = 0x82;  // claims two blocks, holds one
  // The body ends right after the identifier and lacks the SSRC count and bitrate bytes.
  Bytes short_remb = packet(15, 206, {0, 0, 0, 1, 0, 0, 0, 0, 'R', 'E', 'M', 'B'});
  Bytes remb_ssrcs = remb(0, 1);
  // Byte 16 is the SSRC count: it follows the 4 header bytes, two SSRC words and the four
  // identifier bytes.
  remb_ssrcs[16] = 9;  // nine SSRCs announced, one present
  Bytes padded = pli();
  // Sets the padding bit and grows the length to 3 words (16 bytes). The four added padding bytes
  // end with the padding size, 4.
  padded[0] |= 0x20;
  padded[2] = 0;
  padded[3] = 3;
  padded.insert(padded.end(), {0, 0, 0, 4});
  Bytes bad_padding = padded;
  // A padding size of 40 exceeds the 16-byte packet.
  bad_padding.back() = 40;
  const Case cases[] = {
      {"empty", {}, 0},
      {"three bytes", {0x80, 201, 0}, 0},
      {"length beyond the buffer", concat({pli(), truncated}), 1},
      {"wrong version", concat({pli(), wrong_version, pli()}), 1},
      {"more blocks than bytes", concat({pli(), too_many_blocks}), 1},
      {"REMB without its fields", short_remb, 0},
      {"REMB SSRC list beyond the packet", remb_ssrcs, 0},
      {"padding", concat({padded}), 1},
      {"padding longer than the packet", bad_padding, 0},
      {"unknown types are kept as other", concat({packet(0, 202, {}), packet(0, 203, {0, 0, 0, 1}), pli()}),
       3},
  };
  for (const auto& c : cases) {
    // The count shows where parsing stopped. A malformed packet is dropped together with
    // everything after it, while the packets before it stay.
    EXPECT_EQ(parse_rtcp_compound(c.bytes).size(), c.packets) << c.what;
  }
}

class CongestionTest : public ::testing::Test {
 protected:
  // Collects debug log lines so tests can compare the exact messages.
  test::DebugLogCapture log_;
  // Counters the controller writes; a fresh one has target_kbps 0 and keyframe_requested unset.
  StreamCountersState bytes;
};

RtcpEvent remb_event(float b) { return {RtcpEvent::Remb{b}}; }

TEST_F(CongestionTest, LowLossRaisesByEightPercentUpToTheCeiling) {
  // Starts at 2000 kbps; the 2500 ceiling shows in the later steps.
  Congestion c({std::nullopt, 2000});
  for (const auto& e : events_of(rr({0, 0}))) c.apply(e, bytes);
  // 2000 * 1.08 = 2160, then 2160 * 1.08 = 2332.8, truncated to 2332.
  EXPECT_EQ(c.snapshot().current_kbps, 2332u);
  EXPECT_EQ(bytes.target_kbps.load(), 2332u);
  EXPECT_EQ(log_.lines(), (std::vector<std::string>{"[congestion] loss 0.0% -> 2160 kbps",
                                                    "[congestion] loss 0.0% -> 2332 kbps"}));
  for (int i = 0; i < 5; ++i) c.apply(loss(0), bytes);
  // 2332 * 1.08 = 2518.56 is limited to 2500, and the rate then stays there.
  EXPECT_EQ(c.snapshot().current_kbps, 2500u);
  std::size_t lines = log_.lines().size();
  // A marker value shows whether apply writes the target when nothing changes.
  bytes.target_kbps.store(7);
  c.apply(loss(0), bytes);
  EXPECT_EQ(log_.lines().size(), lines) << "2700 limited to 2500 equals the current value: no line";
  EXPECT_EQ(bytes.target_kbps.load(), 7u) << "and no store";
}

TEST_F(CongestionTest, LossTable) {
  struct Case {
    std::uint32_t current;
    std::uint8_t fraction;
    std::uint32_t after;
  };
  // fraction is loss in 256ths: 64 is 25%, 13 is 5.1%, 26 is 10.2%, 255 is nearly all.
  const Case cases[] = {
      {2000, 64, 1750},  // 25 %: 2000 * 0.875
      {2000, 13, 2000},  // 5.1 %: unchanged
      {2000, 5, 2160},   // 1.95 %: below 2 %
      {2000, 6, 2000},   // 2.3 %
      {2000, 26, 1898},  // 10.2 %: 2000 * (1 - 0.0508), truncated
      {160, 255, 150},   // heavy loss never goes below 150
      {100, 13, 150},    // an out-of-range current is limited first
      {9000, 13, 2500},
  };
  for (const auto& k : cases) {
    Congestion c({std::nullopt, k.current});
    c.apply(loss(k.fraction), bytes);
    EXPECT_EQ(c.snapshot().current_kbps, k.after) << k.current << " with fraction " << int(k.fraction);
  }
}

TEST_F(CongestionTest, RembLowersAtOnceAndCapsLaterGrowth) {
  Congestion c({std::nullopt, 2000});
  // 1,000,000 bit/s becomes 1000 kbps, below the current 2000, so it applies at once.
  c.apply(remb_event(1'000'000.f), bytes);
  EXPECT_EQ(c.snapshot().current_kbps, 1000u);
  EXPECT_EQ(c.snapshot().remb_kbps, 1000u);
  EXPECT_EQ(bytes.target_kbps.load(), 1000u);
  c.apply(loss(0), bytes);
  EXPECT_EQ(c.snapshot().current_kbps, 1000u) << "min(1000, 1080)";
  c.apply(remb_event(5'000'000.f), bytes);
  EXPECT_EQ(c.snapshot().current_kbps, 1000u) << "a higher REMB only lifts the ceiling";
  c.apply(loss(0), bytes);
  // The ceiling is now 5000, so 1000 * 1.08 = 1080.
  EXPECT_EQ(c.snapshot().current_kbps, 1080u);
  // Only rate changes log; the first loss(0) and the higher REMB left the rate at 1000 and
  // produced no line.
  EXPECT_EQ(log_.lines(), (std::vector<std::string>{"[congestion] remb -> 1000 kbps",
                                                    "[congestion] loss 0.0% -> 1080 kbps"}));

  Congestion low({std::nullopt, 2000});
  low.apply(remb_event(100'000.f), bytes);
  EXPECT_EQ(low.snapshot().current_kbps, 150u) << "100 kbit/s is raised to 150";
  Congestion half({std::nullopt, 2000});
  // 1,500,500 bit/s is 1500.5 kbps.
  half.apply(remb_event(1'500'500.f), bytes);
  EXPECT_EQ(half.snapshot().remb_kbps, 1501u) << "halves round away from zero";
  Congestion tiny({std::nullopt, 2000});
  tiny.apply(remb_event(150'600.f), bytes);
  // 150.6 kbps rounds to 151.
  EXPECT_EQ(tiny.snapshot().current_kbps, 151u) << "151 is the lowest value kept as it is";
}

TEST_F(CongestionTest, InvalidRembIsIgnored) {
  // Zero, negative, infinite and NaN bitrates.
  for (float b :
       {0.f, -5.f, std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN()}) {
    Congestion c({std::nullopt, 2000});
    c.apply(remb_event(b), bytes);
    EXPECT_EQ(c.snapshot().remb_kbps, std::nullopt) << b;
    EXPECT_EQ(c.snapshot().current_kbps, 2000u) << b;
  }
  // None of them logged anything.
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(CongestionTest, KeyframeRequestsOnlySetTheFlag) {
  Congestion c({std::nullopt, 2000});
  for (const auto& e : events_of(concat({pli(), pli()}))) c.apply(e, bytes);
  // Both PLIs set the same flag; the target stays at its fresh value of 0 because apply stored no
  // rate.
  EXPECT_TRUE(bytes.keyframe_requested.load());
  EXPECT_EQ(bytes.target_kbps.load(), 0u);
  EXPECT_TRUE(log_.lines().empty());
}

}  // namespace
