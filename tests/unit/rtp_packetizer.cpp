/*
 * Tests the RTP packetizer. make_packetizer builds a state from a payloader and a random source,
 * and packetize_frame splits one frame into packets while advancing the sequence number and
 * timestamp held in that state. The random source supplies the first sequence number and then the
 * first timestamp, so a fixed source makes both known. Also checked are the timestamp step between
 * presentation times and the lookup of a payloader by codec name.
 */
#include <gtest/gtest.h>

#include <numeric>

#include "media/rtp_writer.hpp"

using namespace tuvra;

namespace {

std::uint32_t be32(const RtpPacket& p, std::size_t at) {
  return (std::uint32_t{p[at]} << 24) | (std::uint32_t{p[at + 1]} << 16) | (std::uint32_t{p[at + 2]} << 8) |
         p[at + 3];
}
// Sequence number from bytes 2 and 3, big-endian.
std::uint16_t seq(const RtpPacket& p) { return static_cast<std::uint16_t>((p[2] << 8) | p[3]); }

std::vector<std::uint8_t> frame_of(std::size_t n) {
  std::vector<std::uint8_t> f(n);
  std::iota(f.begin(), f.end(), 0);
  return f;
}

RandomSource fixed(std::vector<std::uint32_t> values) {
  auto shared = std::make_shared<std::vector<std::uint32_t>>(std::move(values));
  // Copies of the returned function share the vector but each keeps its own index; the index wraps
  // modulo the size.
  return [shared, i = std::size_t{0}]() mutable { return (*shared)[i++ % shared->size()]; };
}

TEST(RtpPacketizer, SplitsAFrameIntoMtuSizedVp8Packets) {
  auto state = make_packetizer(std::make_shared<Vp8Payloader>(), fixed({0xfffe, 1000}));
  auto frame = frame_of(3000);
  auto packets = packetize_frame(state, 0, frame);
  ASSERT_TRUE(packets);
  ASSERT_EQ(packets->size(), 3u);
  EXPECT_EQ((*packets)[0].size(), 1200u);
  EXPECT_EQ((*packets)[1].size(), 1200u);
  // Each 1200-byte packet holds 12 header bytes and a 1-byte VP8 descriptor, which leaves 1187
  // frame bytes. The last packet carries the remaining 3000 - 2*1187 = 626.
  EXPECT_EQ((*packets)[2].size(), 12u + 1u + (3000u - 2 * 1187u));
  std::vector<std::uint8_t> rebuilt;
  for (std::size_t i = 0; i < packets->size(); ++i) {
    const auto& p = (*packets)[i];
    EXPECT_EQ(p[0], 0x80) << "version 2, no padding, extension or CSRC";
    EXPECT_EQ(p[1] & 0x7f, 96);
    EXPECT_EQ((p[1] & 0x80) != 0, i == 2) << "marker only on the frame's last packet";
    EXPECT_EQ(be32(p, 4), 1000u) << "every packet of a frame carries the same timestamp";
    EXPECT_EQ(be32(p, 8), 0u) << "SSRC 0; the track puts in the negotiated one";
    EXPECT_EQ(p[12], i == 0 ? 0x10 : 0x00) << "S bit on the first packet, partition 0";
    // Without the header and descriptor, the payloads concatenate back into the frame.
    rebuilt.insert(rebuilt.end(), p.begin() + 13, p.end());
  }
  EXPECT_EQ(seq((*packets)[0]), 0xfffe);
  EXPECT_EQ(seq((*packets)[1]), 0xffff);
  EXPECT_EQ(seq((*packets)[2]), 0x0000) << "the sequence number wraps";
  EXPECT_EQ(rebuilt, frame);

  // 1187 bytes fill exactly one packet. Going from pts 0 to 33333 steps the timestamp by 2999, and
  // the sequence continues past 0x0000.
  auto small = packetize_frame(state, 33333, frame_of(1187));
  ASSERT_TRUE(small);
  ASSERT_EQ(small->size(), 1u);
  EXPECT_EQ((*small)[0].size(), 1200u);
  EXPECT_EQ(seq((*small)[0]), 1);
  EXPECT_EQ(be32((*small)[0], 4), 1000u + 2999u);
  // An empty frame succeeds with no packets.
  auto none = packetize_frame(state, 66666, {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(RtpPacketizer, TimestampSteps) {
  struct Case {
    bool has_last;
    std::uint64_t last, pts;
    std::uint32_t ticks;
  };
  // By these cases the step is 90 per 1000 pts units, truncated (33333 gives 2999, 11111 gives
  // 999), at least 1 and at most 180000. No previous frame gives 0, and an equal or earlier pts
  // gives 2970.
  const Case cases[] = {
      {false, 0, 123456, 0},  {true, 0, 33'333, 2999},       {true, 100, 110, 1},
      {true, 100, 101, 1},    {true, 0, 5'000'000, 180'000}, {true, 0, 2'000'000, 180'000},
      {true, 500, 500, 2970}, {true, 500, 400, 2970},        {true, 1'000'000, 1'011'111, 999},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(timestamp_step(c.has_last, c.last, c.pts), c.ticks) << c.last << " -> " << c.pts;
  }

  // Through packetize_frame: the first frame uses the initial timestamp, each
  // later one adds its step, also across frames without packets.
  auto state = make_packetizer(std::make_shared<Vp8Payloader>(), fixed({7, 0xffffff00u}));
  // Additions wrap in uint32, as the 32-bit timestamp field does.
  std::uint32_t expected = 0xffffff00u;
  std::uint64_t pts[] = {1000, 34'333, 34'333, 10'000'000, 10'000'010};
  // 34'333 - 1000 = 33333 gives 2999, the repeated pts gives 2970, the large jump is capped at
  // 180000, and 10 units give the minimum of 1.
  std::uint32_t steps[] = {0, 2999, 2970, 180'000, 1};
  for (std::size_t i = 0; i < std::size(pts); ++i) {
    expected += steps[i];
    auto packets = packetize_frame(state, pts[i], frame_of(10));
    ASSERT_TRUE(packets);
    EXPECT_EQ(be32(packets->front(), 4), expected) << "frame " << i;
  }
}

TEST(RtpPacketizer, PayloaderByCodec) {
  EXPECT_TRUE(payloader_for("video/VP8"));
  // Codec names match regardless of case.
  EXPECT_TRUE(payloader_for("video/vp8"));
  auto h264 = payloader_for("video/H264");
  ASSERT_FALSE(h264);
  EXPECT_EQ(h264.error(), "unsupported codec video/H264");
}

}  // namespace
