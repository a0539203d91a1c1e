/*
 * Checks end to end that the streaming loop captures only the chosen RandR monitor of a private
 * Xvfb server and pushes decodable VP8 frames onto the encoded-frame queue. Known colours are
 * painted first, the loop runs on the blocking pool in its own thread, and five queued frames are
 * decoded with libvpx and their luma sampled.
 */
#include <gtest/gtest.h>
#include <vpx/vp8dx.h>
#include <vpx/vpx_decoder.h>

#include <thread>

#include "media/streaming_loop.hpp"
#include "support/fake_app.hpp"
#include "support/x11_paint.hpp"
#include "support/xvfb.hpp"

namespace tuvra {
namespace {

using namespace std::chrono_literals;

TEST(StreamPipeline, FramesOfTheChosenMonitorReachTheEncodedFrameQueue) {
  test::Xvfb x({.width = 1280, .height = 800, .depth = 24, .extra_args = {"-br"}});
  x.export_display();
  x.add_monitor("first", 300, 200, 0, 0);
  x.add_monitor("second", 641, 481, 400, 100);
  {
    // The painter is scoped so it is destroyed before capture begins.
    test::RootPainter paint(x.display());
    paint.fill(400 + 64, 100 + 32, 128, 96, 0xffffff);  // white box inside the second monitor
    paint.fill(0, 0, 300, 200, 0x00ff00);               // the first monitor: must not show
  }

  auto capturer = rt::block_on([]() -> rt::Task<std::optional<std::expected<ScreenCapturer, std::string>>> {
    // Built outside the co_await: docs/coroutines.md.
    CaptureConfig config;
    // Monitor index 1 is the second monitor added above, as the width check of 641 confirms.
    co_return co_await ScreenCapturer::start(1, config);
  });
  ASSERT_TRUE(capturer->has_value()) << capturer->error();
  ASSERT_EQ((*capturer)->width, 641u);
  auto encoder = Vp8Encoder::create((*capturer)->width, (*capturer)->height, 2000);
  ASSERT_TRUE(encoder.has_value()) << encoder.error();

  auto app = std::make_shared<test::FakeApp>();
  auto [switch_tx, switch_rx] = rt::channel<SwitchMessage>(kSwitchChannelCapacity);
  auto [frame_tx, frame_rx] = rt::channel<EncodedFrame>(kEncodedFrameQueueCapacity);
  // Held in an optional so it can be dropped once the frames are read.
  std::optional<rt::Sender<SwitchMessage>> keep_switch(std::move(switch_tx));
  StreamingLoopInputs inputs{std::move(**capturer),
                             std::move(*encoder),
                             std::move(switch_rx),
                             std::make_shared<StreamCountersState>(),
                             std::move(frame_tx),
                             std::make_shared<StreamStats>(),
                             streaming_failed_callback(app),
                             {},
                             {}};
  // As the RTP writer does it: the loop on the blocking pool, awaited by a task.
  // (The job is built outside the co_await: docs/coroutines.md.)
  std::thread loop([inputs = std::move(inputs)]() mutable {
    rt::block_on([inputs = std::move(inputs)]() mutable -> rt::Task<void> {
      auto job = [inputs = std::move(inputs)]() mutable { streaming_loop(std::move(inputs)); };
      co_await rt::spawn_blocking(std::move(job));
    });
  });

  vpx_codec_ctx_t dec;
  ASSERT_EQ(vpx_codec_dec_init(&dec, vpx_codec_vp8_dx(), nullptr, 0), VPX_CODEC_OK);
  std::uint64_t last_pts = 0;
  for (int i = 0; i < 5; ++i) {
    // An empty result after ten seconds fails the test for that frame.
    auto item = frame_rx.recv_blocking_for(10s);
    ASSERT_TRUE(item.has_value()) << "no encoded frame " << i;
    ASSERT_EQ(item->packets.size(), 1u);
    // Only the first frame is a keyframe.
    EXPECT_EQ(item->packets[0].keyframe, i == 0) << "frame " << i;
    if (i > 0) {
      EXPECT_GT(item->pts_us, last_pts);
    }
    last_pts = item->pts_us;
    const auto& data = item->packets[0].data;
    ASSERT_EQ(vpx_codec_decode(&dec, data.data(), static_cast<unsigned>(data.size()), nullptr, 0),
              VPX_CODEC_OK);
    vpx_codec_iter_t iter = nullptr;
    vpx_image_t* img = vpx_codec_get_frame(&dec, &iter);
    ASSERT_NE(img, nullptr);
    // The 641x481 monitor decodes as 640x480, one pixel short each way.
    ASSERT_EQ(img->d_w, 640u);
    ASSERT_EQ(img->d_h, 480u);
    auto luma = [&](int px, int py) {
      return int(img->planes[VPX_PLANE_Y][py * img->stride[VPX_PLANE_Y] + px]);
    };
    // The box spans 64..192 by 32..128 in monitor coordinates, so (128, 80) is its centre; 235 and
    // 16 are video-range luma for white and black, and black at (10, 10) shows the green first
    // monitor is absent.
    EXPECT_NEAR(luma(64 + 64, 32 + 48), 235, 6) << "inside the white box";
    EXPECT_NEAR(luma(10, 10), 16, 6) << "black outside the box";
    EXPECT_NEAR(luma(600, 400), 16, 6) << "black outside the box";
  }
  vpx_codec_destroy(&dec);

  // Dropping the last switch sender closes that channel, which the test relies on to make
  // streaming_loop return so join completes.
  keep_switch.reset();
  loop.join();
  EXPECT_TRUE(app->events_named("streaming-failed").empty());
}

}  // namespace
}  // namespace tuvra
