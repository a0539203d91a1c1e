// Media pipeline benchmark: capture → convert → encode of a 1920 × 1080 Xvfb
// screen with moving content, against a GStreamer reference pipeline with the
// same encoder settings on the same display in the same run; the BGRA → I420
// conversion against libyuv's ARGBToI420 and the scalar formula; and the
// resident memory after many frames.
#include <fmt/format.h>
#include <libyuv/convert.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "media/bgra_to_i420.hpp"
#include "media/capture.hpp"
#include "media/encoder.hpp"
#include "media/streaming_loop.hpp"
#include "support/process_stats.hpp"
#include "support/x11_paint.hpp"
#include "support/xvfb.hpp"

namespace {

using namespace tuvra;
using Clock = std::chrono::steady_clock;
using test::cpu_seconds;
using test::load_average;
using test::rss_kib;
using test::self_cpu_seconds;

// The screen size is used by the conversion benchmark, the Xvfb display and both pipelines, so
// every figure refers to the same 1920 × 1080 frame.
constexpr std::uint32_t kWidth = 1920;
constexpr std::uint32_t kHeight = 1080;
// Our encoder takes kbit/s, while vp8enc's target-bitrate is given in bit/s, so 2000 becomes
// "2000000" in run_reference.
constexpr std::uint32_t kBitrateKbps = 2000;
// Frames received before timing starts. The reference's short run uses exactly this many, so
// subtracting it cancels the same start-up work.
constexpr int kWarmupFrames = 30;

struct Options {
  int frames = 2000;            // our pipeline's total, for the memory figure
  int measured_frames = 300;    // frames timed, ours and the reference's
  int conversion_rounds = 200;  // conversions timed per variant
  // Period of our screen grabs: short enough never to limit the pipeline, long
  // enough that the grabber does not spin on frames the encoder cannot take.
  int capture_interval_us = 5000;
  // Timed rounds of each pipeline, alternating; the best round of each counts,
  // since other load on the machine only ever slows a round down.
  int rounds = 3;
};

// Reads "--key value" pairs. A trailing key without a value is ignored, an unknown key still
// consumes its value, and atoi turns a non-number into 0.
Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string key = argv[i];
    int value = std::atoi(argv[i + 1]);
    if (key == "--frames") o.frames = value;
    if (key == "--measured-frames") o.measured_frames = value;
    if (key == "--conversion-rounds") o.conversion_rounds = value;
    if (key == "--capture-interval-us") o.capture_interval_us = value;
    // rounds is kept at least 1, so main always runs one round and has a round to pick a best
    // from.
    if (key == "--rounds") o.rounds = std::max(1, value);
  }
  // At least 10 measured frames keeps the fps divisor non-zero. frames is raised to cover warm-up
  // plus measurement, e.g. --frames 100 with 300 measured becomes 330.
  o.measured_frames = std::max(10, o.measured_frames);
  o.frames = std::max(o.frames, kWarmupFrames + o.measured_frames);
  return o;
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// ---- conversion ----

double median_ms(std::vector<double> v) {
  // Sorting a copy and taking index size/2 gives the upper middle for even counts, e.g. element
  // 100 of 200. The vector must not be empty.
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

template <class F>
double time_conversion(int rounds, F convert) {
  // One untimed call first, so the first timed round does not also pay for first-touch page faults
  // on the output buffer.
  convert();  // warm caches and pages
  std::vector<double> ms;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    convert();
    ms.push_back(seconds_since(t0) * 1000.0);
  }
  return median_ms(ms);
}

void conversion_bench(const Options& o) {
  std::vector<std::uint8_t> bgra(std::size_t(kWidth) * kHeight * 4);
  // A fixed seed makes every run convert the same pixels.
  std::mt19937 rng(7);
  for (auto& b : bgra) b = static_cast<std::uint8_t>(rng());
  // The libyuv call below places the planes by hand: Y at 0, U at width × height, V a
  // quarter-plane later. For 1920 × 1080 that is 0, 2073600 and 2592000.
  std::vector<std::uint8_t> ours(i420_size(kWidth, kHeight)), yuv(ours.size());
  const std::size_t luma = std::size_t(kWidth) * kHeight;
  auto run = [&](ConvertPath path) {
    return time_conversion(o.conversion_rounds,
                           [&] { bgra_to_i420_with(path, bgra.data(), kWidth, kHeight, ours.data()); });
  };
  // The path picked at run time is timed first; SSE2 and scalar are then timed explicitly for
  // comparison.
  const ConvertPath best = best_convert_path();
  const double best_ms = run(best);
  const double sse2_ms = run(ConvertPath::Sse2);
  const double scalar_ms = run(ConvertPath::Scalar);
  const double libyuv_ms = time_conversion(o.conversion_rounds, [&] {
    libyuv::ARGBToI420(bgra.data(), int(kWidth) * 4, yuv.data(), int(kWidth), yuv.data() + luma,
                       int(kWidth / 2), yuv.data() + luma + luma / 4, int(kWidth / 2), int(kWidth),
                       int(kHeight));
  });
  // Every timed variant wrote into ours, the scalar one last, so the default conversion is run
  // again before comparing its bytes with libyuv's.
  bgra_to_i420(bgra.data(), kWidth, kHeight, ours.data());
  const bool y_equal = std::memcmp(ours.data(), yuv.data(), luma) == 0;
  // luma / 2 covers the U and V planes together, each luma / 4 bytes.
  const bool uv_equal = std::memcmp(ours.data() + luma, yuv.data() + luma, luma / 2) == 0;

  fmt::print("BGRA → I420, 1920×1080, median of {} conversions (random pixels)\n", o.conversion_rounds);
  fmt::print("  ours ({:<6})          {:7.3f} ms/frame   goal < 1.5 ms: {}\n", convert_path_name(best),
             best_ms, best_ms < 1.5 ? "met" : "MISSED");
  fmt::print("  ours (SSE2)            {:7.3f} ms/frame\n", sse2_ms);
  fmt::print("  scalar formula         {:7.3f} ms/frame   ours is {:.1f}× faster\n", scalar_ms,
             scalar_ms / best_ms);
  fmt::print("  libyuv ARGBToI420      {:7.3f} ms/frame   ours takes {:.2f}× its time\n", libyuv_ms,
             best_ms / libyuv_ms);
  fmt::print("  libyuv bytes equal to the formula: Y {}, U/V {} (it averages 2×2 chroma)\n\n",
             y_equal ? "yes" : "no", uv_equal ? "yes" : "no");
}

// ---- the reference pipeline ----

struct Run {
  double wall_s = 0;
  double cpu_s = 0;
  bool ok = false;
};

// Times one gst-launch-1.0 process from fork to exit, start-up included, and reads its CPU time
// from the kernel's accounting for that child.
Run run_reference(const std::string& display, int buffers) {
  const std::string bitrate_bps = std::to_string(kBitrateKbps * 1000);
  std::vector<std::string> args = {"gst-launch-1.0", "-q", "ximagesrc", "display-name=" + display,
                                   "use-damage=false", "num-buffers=" + std::to_string(buffers), "!",
                                   // Lets the source run as fast as the pipeline takes frames.
                                   "video/x-raw,framerate=1000/1", "!", "videoconvert", "!", "vp8enc",
                                   "target-bitrate=" + bitrate_bps, "cpu-used=8", "threads=4", "deadline=1",
                                   "end-usage=cbr", "lag-in-frames=0", "error-resilient=default",
                                   "keyframe-max-dist=300", "buffer-size=1000", "buffer-initial-size=500",
                                   "buffer-optimal-size=600", "!", "fakesink", "sync=false"};
  auto t0 = Clock::now();
  pid_t pid = ::fork();
  // In the child, execvp replaces the process. If it returns, _exit(127) makes the parent's status
  // non-zero, so ok becomes false.
  if (pid == 0) {
    std::vector<char*> argv;
    // std::string::data() gives a writable char*, as execvp's argv needs. args lives in the
    // child's copy of the stack until exec.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  Run r;
  r.wall_s = seconds_since(t0);
  r.cpu_s = cpu_seconds(usage);
  // Only a normal exit with status 0 counts. A signal or exec failure marks the run failed and
  // stops the rounds in main.
  r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return r;
}

// ---- our pipeline ----

struct PipelineFigures {
  double fps = 0;
  double cpu_ms_per_frame = 0;
  long rss_early_kib = 0;
  long rss_end_kib = 0;
  int rss_early_frame = 0;
};

// Builds capturer and encoder, runs streaming_loop on its own thread and receives encoded frames
// here. Returns nullopt if either part fails to start or the loop stalls.
std::optional<PipelineFigures> run_ours(const Options& o, int total_frames) {
  CaptureConfig paced;
  paced.shm_frame_interval = std::chrono::microseconds(o.capture_interval_us);
  auto started =
      rt::block_on([paced]() -> rt::Task<std::optional<std::expected<ScreenCapturer, std::string>>> {
        co_return co_await ScreenCapturer::start(0, paced);
      });
  // started is an optional holding an expected; the failure branch prints the error carried
  // inside.
  if (!started->has_value()) {
    fmt::print("capture start failed: {}\n", started->error());
    return std::nullopt;
  }
  auto encoder = Vp8Encoder::create((*started)->width, (*started)->height, kBitrateKbps);
  if (!encoder) {
    fmt::print("encoder failed: {}\n", encoder.error());
    return std::nullopt;
  }
  auto [switch_tx, switch_rx] = rt::channel<SwitchMessage>(kSwitchChannelCapacity);
  auto [frame_tx, frame_rx] = rt::channel<EncodedFrame>(kEncodedFrameQueueCapacity);
  StreamingLoopInputs inputs{std::move(**started),
                             std::move(*encoder),
                             std::move(switch_rx),
                             std::make_shared<StreamCountersState>(),
                             std::move(frame_tx),
                             std::make_shared<StreamStats>(),
                             nullptr,
                             {},
                             {}};
  // The capturer has been moved into inputs; resetting drops the emptied holder before the loop
  // thread starts.
  started.reset();
  std::thread loop([inputs = std::move(inputs)]() mutable { streaming_loop(std::move(inputs)); });

  PipelineFigures f;
  // The early memory sample is taken at frame 200, or at the last frame if the run is shorter.
  f.rss_early_frame = std::min(200, total_frames);
  Clock::time_point t0;
  double cpu0 = 0;
  for (int frame = 1; frame <= total_frames; ++frame) {
    // Blocks up to 30 s per frame; an empty result ends the run as a failure.
    auto item = frame_rx.recv_blocking_for(std::chrono::seconds(30));
    if (!item) {
      fmt::print("our pipeline stopped after {} frames\n", frame - 1);
      { auto closing = std::move(switch_tx); }
      loop.join();
      return std::nullopt;
    }
    // The timing window runs from frame 30's arrival to frame 330's (with 300 measured), so it
    // spans exactly measured_frames frame intervals.
    if (frame == kWarmupFrames) {
      t0 = Clock::now();
      cpu0 = self_cpu_seconds();
    }
    if (frame == kWarmupFrames + o.measured_frames) {
      const double wall = seconds_since(t0);
      // E.g. 300 frames in 2.0 s gives 150 frames/s. CPU is this whole process's, capture and
      // encode threads included.
      f.fps = o.measured_frames / wall;
      f.cpu_ms_per_frame = (self_cpu_seconds() - cpu0) * 1000.0 / o.measured_frames;
    }
    if (frame == f.rss_early_frame) f.rss_early_kib = rss_kib();
  }
  // The end sample comes after all total_frames, which on the last round is o.frames.
  f.rss_end_kib = rss_kib();
  { auto closing = std::move(switch_tx); }
  // The loop may wait on a full queue: drain it until the loop has ended.
  while (frame_rx.recv_blocking_for(std::chrono::seconds(5))) {
  }
  loop.join();
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  fmt::print("load average at start: {} ({} cores)\n\n", load_average(), std::thread::hardware_concurrency());
  conversion_bench(o);

  test::Xvfb x({.width = int(kWidth), .height = int(kHeight), .depth = 24, .extra_args = {"-br"}});
  x.export_display();
  // Held in an optional so reset can stop the moving content before the results are printed.
  std::optional<test::ScreenAnimator> animator;
  animator.emplace(x.display(), int(kWidth), int(kHeight));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  struct Figures {
    double fps = 0, cpu_ms = 0;
  };
  std::vector<Figures> ref_rounds, our_rounds;
  std::optional<PipelineFigures> memory_run;
  bool ref_failed = false;
  // Each round runs the reference (short, then long) and then ours back to back, so both see
  // similar machine load. A reference failure ends the loop.
  for (int r = 0; r < o.rounds && !ref_failed; ++r) {
    // The difference of a short and a long run leaves out gst-launch's start-up.
    const Run ref_short = run_reference(x.display(), kWarmupFrames);
    const Run ref_long = run_reference(x.display(), kWarmupFrames + o.measured_frames);
    ref_failed = !ref_short.ok || !ref_long.ok;
    // E.g. a 1.2 s short run and a 3.2 s long run with 300 measured frames give 300 / 2.0 = 150
    // frames/s.
    ref_rounds.push_back({o.measured_frames / (ref_long.wall_s - ref_short.wall_s),
                          (ref_long.cpu_s - ref_short.cpu_s) * 1000.0 / o.measured_frames});
    // Only the last round runs the full o.frames for the memory figures; earlier rounds stop after
    // the measured frames.
    auto ours = run_ours(o, r + 1 == o.rounds ? o.frames : kWarmupFrames + o.measured_frames);
    // A failure of ours leaves memory_run empty, so main returns 1 below.
    if (!ours) break;
    our_rounds.push_back({ours->fps, ours->cpu_ms_per_frame});
    if (r + 1 == o.rounds) memory_run = ours;
  }

  animator.reset();

  if (ref_failed) {
    fmt::print("reference pipeline failed (gst-launch-1.0 with ximagesrc, videoconvert, vp8enc needed)\n");
    return 1;
  }
  // Without the last round's memory figures there is nothing complete to report.
  if (!memory_run) return 1;
  // Picks the round with the highest fps; its CPU figure comes from that same round.
  auto best = [](const std::vector<Figures>& v) {
    return *std::max_element(v.begin(), v.end(), [](auto& a, auto& b) { return a.fps < b.fps; });
  };
  auto all_fps = [](const std::vector<Figures>& v) {
    std::string out;
    for (auto& f : v) out += fmt::format("{}{:.1f}", out.empty() ? "" : ", ", f.fps);
    return out;
  };
  const Figures ours = best(our_rounds), ref = best(ref_rounds);
  const double ratio = ours.fps / ref.fps;

  fmt::print(
      "Capture → convert → encode, 1920×1080 moving content, VP8 {} kbit/s CBR, cpu-used 8, 4 threads, "
      "real-time\n",
      kBitrateKbps);
  fmt::print(
      "  ours (MIT-SHM grabs every {} µs, streaming loop)  {:6.1f} frames/s   {:6.1f} ms CPU/frame"
      "   (rounds: {})\n",
      o.capture_interval_us, ours.fps, ours.cpu_ms, all_fps(our_rounds));
  fmt::print(
      "  reference (ximagesrc ! videoconvert ! vp8enc)  {:6.1f} frames/s   {:6.1f} ms CPU/frame"
      "   (rounds: {})\n",
      ref.fps, ref.cpu_ms, all_fps(ref_rounds));
  fmt::print("  throughput ours / reference: {:.2f}×   goal ≥ 1.5×: {}\n", ratio,
             ratio >= 1.5 ? "met" : "MISSED");
  fmt::print(
      "  (best of {} alternating rounds of {} frames after {} warm-up frames; CPU of this process or of "
      "gst-launch, not of Xvfb)\n\n",
      o.rounds, o.measured_frames, kWarmupFrames);
  // E.g. 120000 KiB at frame 200 and 125120 KiB at the end give +5.0 MiB, under the 8 MiB limit.
  const double growth = double(memory_run->rss_end_kib - memory_run->rss_early_kib) / 1024.0;
  fmt::print(
      "Resident memory of our pipeline: {:.1f} MiB after {} frames, {:.1f} MiB after {} frames ({:+.1f} MiB)"
      "   goal flat: {}\n",
      memory_run->rss_early_kib / 1024.0, memory_run->rss_early_frame, memory_run->rss_end_kib / 1024.0,
      o.frames, growth, growth < 8.0 ? "met" : "MISSED");
  fmt::print("\nload average at end: {}\n", load_average());
  return 0;
}
