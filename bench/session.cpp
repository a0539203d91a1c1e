// Whole-session benchmark with a real browser as the viewer: the program's
// commands through the dispatcher, signalling through the loopback test
// backend, headless Chromium decoding our stream, all inside a network
// namespace of this process; a 1920 × 1080 Xvfb screen with moving content.
//
// Figures: frames per second decoded by the viewer; time from receive_offer
// to the viewer's first decoded frame and start_streaming's time, for the
// first session of the process and warm, each broken down into its steps by
// the diagnostic log's time stamps; CPU and resident memory of this process
// while it streams; resident memory after each of several whole sessions.
//
// The first session is the one most people ever have, on a machine where the
// plugin registry of the WebRTC stack may not be cached yet: the process gets
// a fresh, empty cache folder. The network has no UPnP gateway. The person
// takes --decide-ms (2000) to accept a viewer's join, as a person reading the
// request and clicking would.
//
// By default this process and the X server share 2 CPUs and the viewer
// (Chromium) and the screen animator get the others, as if the viewer sat on
// another machine (--cores 0: no pinning).
#include <fmt/format.h>
#include <malloc.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/early_work.hpp"
#include "app/run.hpp"
#include "options.hpp"
#include "peer/gst_warm_up.hpp"
#include "peer/webrtc_peer.hpp"
#include "support/adhoc_driver.hpp"
#include "support/debug_log_capture.hpp"
#include "support/netns.hpp"
#include "support/process_stats.hpp"
#include "support/temp_dir.hpp"
#include "support/x11_paint.hpp"
#include "support/xvfb.hpp"

namespace {

using namespace tuvra;
using namespace std::chrono_literals;
using json::Json;
using Clock = std::chrono::steady_clock;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

struct Options {
  int stream_seconds = 30;  // the measured streaming of the first session; 300 for five minutes
  int sessions = 10;
  int cores = 2;  // CPUs of this process and the X server; 0 = no pinning
  int sample_seconds = 5;
  int decide_ms = 2000;    // from the viewer's join to the person's accept
  bool debug_log = false;  // show the diagnostic log when a session fails
};

Options parse(int argc, char** argv) {
  Options o;
  o.debug_log = bench::read_options(argc, argv, [&o](std::string_view key, long number) {
    const int value = static_cast<int>(number);
    if (key == "--stream-seconds") o.stream_seconds = std::max(5, value);
    if (key == "--sessions") o.sessions = std::max(2, value);
    if (key == "--cores") o.cores = std::max(0, value);
    if (key == "--sample-seconds") o.sample_seconds = std::max(1, value);
    if (key == "--decide-ms") o.decide_ms = std::max(0, value);
  });
  return o;
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }
double mib(long kib) { return double(kib) / 1024.0; }

cpu_set_t cpu_range(int first, int count) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c = first; c < first + count; ++c) CPU_SET(c, &set);
  return set;
}

// Every thread of this process; threads started later inherit it.
void pin_process(const cpu_set_t& set) {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    ::sched_setaffinity(std::stoi(task.path().filename().string()), sizeof set, &set);
  }
}

// A milestone of a session: the first diagnostic log line that starts so.
struct Mark {
  std::string_view prefix;
  std::string_view label;  // what happened since the mark before
};

// start_streaming's lines, in the order it writes them.
constexpr Mark kStartMarks[] = {
    {"[start_streaming] enter", ""},
    {"[start_streaming] ice_servers count=", "TURN credentials"},
    {"[nat_traversal] ", "WebRTC stack ready, TURN names, UPnP answer"},
    {"[start_streaming] before ScreenCapturer::start", "pipeline built and playing, callbacks"},
    {"[start_streaming] capturer ready", "capture start"},
    {"[start_streaming] encoder ready", "encoder"},
    {"[start_streaming] success", "monitors, input, files, hotkeys, publish"},
};
// After receive_offer was called (the stream's first frames may come
// before it); not necessarily in this order.
constexpr Mark kOfferMarks[] = {
    {"[streaming_loop] FIRST FRAME received", "stream's first frame captured"},
    {"[streaming_loop] first encode -> ", "stream's first frame encoded"},
    {"[receive_offer] answer sent", "answer sent"},
    {"[ice-connected] type=", "ICE connected"},
    {"[webrtc_peer] viewer DTLS certificate matches its offer", "viewer's DTLS certificate checked"},
    {"[streaming_loop] peer connected — forcing a keyframe", "keyframe asked for"},
};

// When each mark's line was written (Unix ms), if it was.
template <std::size_t N>
std::vector<std::optional<double>> find_marks(const std::string& log, const Mark (&marks)[N]) {
  std::vector<std::optional<double>> at(N);
  std::size_t pos = 0;
  while (pos < log.size()) {
    std::size_t end = log.find('\n', pos);
    if (end == std::string::npos) end = log.size();
    std::string_view line(log.data() + pos, end - pos);
    pos = end + 1;
    auto close = line.find("] ");
    if (line.empty() || line[0] != '[' || close == std::string_view::npos) continue;
    std::string_view message = line.substr(close + 2);
    for (std::size_t i = 0; i < N; ++i) {
      if (!at[i] && message.starts_with(marks[i].prefix))
        at[i] = std::atof(std::string(line.substr(1, close - 1)).c_str());
    }
  }
  return at;
}

struct Session {
  Clock::time_point start_called;
  double start_ms = 0;           // start_streaming's answer
  double offer_to_frame_ms = 0;  // receive_offer called → first frame decoded
  // Time between one start mark and the one before it.
  std::vector<std::optional<double>> start_steps;
  // Time from receive_offer's call to each offer mark.
  std::vector<std::optional<double>> after_offer;
};

class Bench {
 public:
  Bench(test::AdhocDriver& d, const test::DebugLogCapture& log, std::chrono::milliseconds deciding)
      : d_(d), log_(log), deciding_(deciding) {}

  // One session up to the viewer's first decoded frame; `streaming` runs
  // while it streams, then the page ends it.
  std::expected<Session, std::string> run(
      const std::function<std::expected<void, std::string>()>& streaming) {
    Session s;
    const std::size_t log_from = log_.text().size();
    if (auto r = d_.open_session(deciding_); !r) return std::unexpected(r.error());
    if (auto r = d_.viewer_offers("{}"); !r) return std::unexpected(r.error());
    if (auto r = d_.eval("viewer.watchFirstFrame()"); !r) return std::unexpected(r.error());
    auto t0 = Clock::now();
    s.start_called = t0;
    if (auto r = d_.start_streaming(0); !r) return std::unexpected(r.error());
    s.start_ms = seconds_since(t0) * 1000.0;
    Json first;
    bool decoded = d_.pump(
        [&] {
          auto at = d_.eval("viewer.firstFrameAt");
          first = at ? *at : Json();
          return first.is_number();
        },
        30s);
    if (!decoded) {
      return std::unexpected("no decoded frame; errors: " + Json(d_.errors()).dump() + "; viewer: " +
                             d_.eval("JSON.stringify(viewer.iceStates)").value_or(Json()).dump());
    }
    auto offered = d_.offer_called_at();
    if (!offered) return std::unexpected("receive_offer was never called");
    const double offered_ms = std::chrono::duration<double, std::milli>(offered->time_since_epoch()).count();
    s.offer_to_frame_ms = first.get<double>() - offered_ms;
    const std::string log = log_.text().substr(std::min(log_from, log_.text().size()));
    auto start_at = find_marks(log, kStartMarks);
    for (std::size_t i = 1; i < start_at.size(); ++i) {
      s.start_steps.push_back(start_at[i] && start_at[i - 1] ? std::optional(*start_at[i] - *start_at[i - 1])
                                                             : std::nullopt);
    }
    for (auto at : find_marks(log, kOfferMarks))
      s.after_offer.push_back(at ? std::optional(*at - offered_ms) : std::nullopt);
    s.after_offer.push_back(s.offer_to_frame_ms);
    // The viewer's own part of it: a new decoder's first full-HD frame.
    auto decode = d_.eval("viewer.firstDecodeMs");
    s.after_offer.push_back(decode && decode->is_number() ? std::optional(decode->get<double>())
                                                          : std::nullopt);
    if (streaming) {
      if (auto r = streaming(); !r) return std::unexpected(r.error());
    }
    (void)d_.eval("viewer.stop()");
    if (auto r = d_.disconnect(); !r) return std::unexpected(r.error());
    return s;
  }

  std::uint64_t frames_decoded() {
    auto s = d_.eval("viewer.stats()");
    if (!s || !(*s)["inbound"].is_object()) return 0;
    return (*s)["inbound"].value("framesDecoded", std::uint64_t{0});
  }
  Json inbound() {
    auto s = d_.eval("viewer.stats()");
    return s ? (*s)["inbound"] : Json();
  }

 private:
  test::AdhocDriver& d_;
  const test::DebugLogCapture& log_;
  std::chrono::milliseconds deciding_;
};

struct Streaming {
  double fps = 0;
  double cpu_percent = 0;  // of one CPU
  long rss_first_kib = 0, rss_max_kib = 0, rss_last_kib = 0;
  std::vector<double> window_fps;
  int width = 0, height = 0;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

std::string ms_or_dash(std::optional<double> ms) { return ms ? fmt::format("{:6.0f}", *ms) : "     -"; }

// One row per step: the first session's time and the median of the others'.
void print_steps(const std::vector<Session>& sessions, std::vector<std::optional<double>> Session::*steps,
                 const std::vector<std::string_view>& labels) {
  for (std::size_t i = 0; i < labels.size(); ++i) {
    std::vector<double> warm;
    for (std::size_t k = 1; k < sessions.size(); ++k) {
      const auto& v = sessions[k].*steps;
      if (i < v.size() && v[i]) warm.push_back(*v[i]);
    }
    const auto& first = sessions[0].*steps;
    fmt::print("  {:<48} {}   {}\n", labels[i], ms_or_dash(i < first.size() ? first[i] : std::nullopt),
               warm.empty() ? std::string("     -") : ms_or_dash(median(warm)));
  }
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  limit_malloc_arenas();  // as the program does at start
  const int cpus = int(::sysconf(_SC_NPROCESSORS_ONLN));
  fmt::print("load average at start: {} ({} CPUs)\n", test::load_average(), cpus);
  // A first run of the program: the WebRTC stack's plugin registry is not cached.
  test::TempDir cache("tuvra-bench-cache");
  ::setenv("XDG_CACHE_HOME", cache.path().c_str(), 1);
  ::setenv("GST_REGISTRY", (cache.path() / "gstreamer-registry.bin").c_str(), 1);
  fmt::print("plugin registry cache: fresh, in {}\n", cache.path().string());

  if (auto r = test::enter_veth_netns("10.77.0.1/24", "10.77.0.2/24"); !r) {
    fmt::print("cannot make the network namespace: {}\n", r.error());
    return 1;
  }
  const bool pinned = o.cores > 0 && cpus > o.cores;
  const cpu_set_t sharer = cpu_range(0, pinned ? o.cores : cpus);
  const cpu_set_t viewer = pinned ? cpu_range(o.cores, cpus - o.cores) : sharer;
  if (pinned) {
    fmt::print("this process and Xvfb on CPUs 0-{}; Chromium and the screen animator on CPUs {}-{}\n",
               o.cores - 1, o.cores, cpus - 1);
  } else {
    fmt::print("no CPU pinning\n");
  }

  // Children inherit the CPUs of the thread that starts them.
  pin_process(sharer);
  // Where the program starts it, once its window shows.
  const auto program_start = Clock::now();
  start_early_work();
  auto stack_ready_at = std::async(std::launch::async, [] {
    (void)rt::block_on(stack_ready(PeerTimings{}.warm_up_limit));
    return Clock::now();
  });
  test::Xvfb x({.width = kWidth, .height = kHeight, .depth = 24, .extra_args = {"-br"}});
  x.export_display();
  pin_process(viewer);
  test::ScreenAnimator animator(x.display(), kWidth, kHeight);
  auto created = test::AdhocDriver::create();
  if (!created) {
    fmt::print("cannot start the viewer: {}\n", created.error());
    return 1;
  }
  pin_process(sharer);
  test::AdhocDriver& d = **created;
  // The steps of each session are read from the diagnostic log.
  test::DebugLogCapture log;
  Bench bench(d, log, std::chrono::milliseconds(o.decide_ms));

  // Session 1: the first peer of the process, then the long streaming run.
  Streaming st;
  auto measure = [&]() -> std::expected<void, std::string> {
    d.pump([] { return false; }, 3s);  // warm-up; candidates may still trickle
    auto t0 = Clock::now();
    const double cpu0 = test::self_cpu_seconds();
    const std::uint64_t frames0 = bench.frames_decoded();
    std::uint64_t window_frames = frames0;
    auto window_start = t0;
    st.rss_first_kib = st.rss_max_kib = test::rss_kib();
    while (seconds_since(t0) < o.stream_seconds) {
      std::this_thread::sleep_for(std::chrono::seconds(o.sample_seconds));
      const long rss = test::rss_kib();
      st.rss_max_kib = std::max(st.rss_max_kib, rss);
      st.rss_last_kib = rss;
      const std::uint64_t now_frames = bench.frames_decoded();
      st.window_fps.push_back(double(now_frames - window_frames) / seconds_since(window_start));
      window_frames = now_frames;
      window_start = Clock::now();
    }
    const double wall = seconds_since(t0);
    st.fps = double(bench.frames_decoded() - frames0) / wall;
    st.cpu_percent = (test::self_cpu_seconds() - cpu0) / wall * 100.0;
    Json in = bench.inbound();
    st.width = in.value("frameWidth", 0);
    st.height = in.value("frameHeight", 0);
    return {};
  };
  std::vector<Session> sessions;
  std::vector<long> rss_after;
  std::vector<double> heap_after;     // MiB the allocator has handed out and not got back
  std::vector<double> records_freed;  // MiB of the driver's records dropped after each session
  // The allocator's count includes freed chunks still held in its per-thread
  // caches (glibc's tcache) and in GLib's slice magazines, which fill up over
  // the first sessions on the threads that outlive them. With both caches off
  // (GLIBC_TUNABLES=glibc.malloc.tcache_count=0 G_SLICE=always-malloc) this
  // figure moved by 0.1 MiB over 14 sessions instead of 0.5, and a heap
  // profile of the live allocations between sessions showed no growth.
  auto heap_mib = [] { return double(mallinfo2().uordblks) / (1024.0 * 1024.0); };
  for (int i = 0; i < o.sessions; ++i) {
    auto s = i == 0 ? bench.run(measure) : bench.run([] {
      std::this_thread::sleep_for(1s);
      return std::expected<void, std::string>{};
    });
    if (!s) {
      fmt::print("session {} failed: {}\n", i + 1, s.error());
      if (o.debug_log) fmt::print("diagnostic log: {}\n", log.text());
      return 1;
    }
    sessions.push_back(*s);
    // The peer's pipeline is stopped and freed on the blocking pool after teardown.
    std::this_thread::sleep_for(1500ms);
    rss_after.push_back(test::rss_kib());
    // What this benchmark's driver recorded of the session (the page's
    // events, the backend's frames) is on the same heap; it is dropped before
    // the program's heap is read.
    records_freed.push_back(heap_mib());
    d.forget_ended_sessions();
    heap_after.push_back(heap_mib());
    records_freed.back() -= heap_after.back();
  }

  fmt::print("\nViewer-decoded video, {}×{} moving content, {} s after a 3 s warm-up\n", kWidth, kHeight,
             o.stream_seconds);
  std::string windows;
  for (double f : st.window_fps) windows += fmt::format("{}{:.1f}", windows.empty() ? "" : ", ", f);
  fmt::print("  frames decoded per second  {:6.1f}   goal ≥ 25{}: {}   (frame {}×{}; per {} s: {})\n", st.fps,
             pinned ? fmt::format(" on {} CPUs", o.cores) : "", st.fps >= 25 ? "met" : "MISSED", st.width,
             st.height, o.sample_seconds, windows);
  fmt::print(
      "  this process: CPU {:.0f}% of one CPU; resident {:.1f} MiB at the start, {:.1f} MiB at most, "
      "{:.1f} MiB at the end\n",
      st.cpu_percent, mib(st.rss_first_kib), mib(st.rss_max_kib), mib(st.rss_last_kib));

  std::vector<double> warm, warm_start;
  for (std::size_t i = 1; i < sessions.size(); ++i) {
    warm.push_back(sessions[i].offer_to_frame_ms);
    warm_start.push_back(sessions[i].start_ms);
  }
  const double warm_median = median(warm);
  const double warm_max = *std::max_element(warm.begin(), warm.end());
  const Session& first = sessions[0];
  fmt::print(
      "\nFirst session of the process against the {} later ones (the person accepts {} ms after the join)\n",
      warm.size(), o.decide_ms);
  fmt::print(
      "  receive_offer → first decoded frame, warm median  {:6.0f} ms   goal ≤ 250 ms: {}   (max {:.0f} "
      "ms)\n",
      warm_median, warm_median <= 250 ? "met" : "MISSED", warm_max);
  fmt::print(
      "  receive_offer → first decoded frame, first        {:6.0f} ms   goal ≤ 1.5 × warm median ({:.0f} "
      "ms): {}\n",
      first.offer_to_frame_ms, 1.5 * warm_median,
      first.offer_to_frame_ms <= 1.5 * warm_median ? "met" : "MISSED");
  fmt::print(
      "  start_streaming, first                            {:6.0f} ms   goal ≤ 600 ms: {}   (warm median "
      "{:.0f} ms)\n",
      first.start_ms, first.start_ms <= 600 ? "met" : "MISSED", median(warm_start));
  {
    const Clock::time_point ready = stack_ready_at.get();
    auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
    fmt::print(
        "  the WebRTC stack was readied from the program's start in {:.0f} ms; the first "
        "start_streaming came {:.0f} ms {}\n",
        ms(ready - program_start), std::abs(ms(first.start_called - ready)),
        first.start_called >= ready ? "after that" : "before that and waited");
  }

  std::vector<std::string_view> start_labels, offer_labels;
  for (std::size_t i = 1; i < std::size(kStartMarks); ++i) start_labels.push_back(kStartMarks[i].label);
  for (const auto& m : kOfferMarks) offer_labels.push_back(m.label);
  offer_labels.push_back("first frame decoded by the viewer");
  offer_labels.push_back("  of that, the viewer decoding it");
  fmt::print("\nstart_streaming by step (ms)                         first   warm median\n");
  print_steps(sessions, &Session::start_steps, start_labels);
  fmt::print("\nAfter receive_offer was called (ms)                  first   warm median\n");
  print_steps(sessions, &Session::after_offer, offer_labels);

  std::string list;
  for (long r : rss_after) list += fmt::format("{}{:.1f}", list.empty() ? "" : ", ", mib(r));
  // A trend, not one step: resident memory moves by whole thread stacks and
  // allocator heaps from one session to the next, and comes back. The first
  // session is left out (it loads the libraries' lasting state).
  const std::size_t n = rss_after.size();
  const std::size_t k = std::min<std::size_t>(3, (n - 1) / 2);
  std::vector<double> early, late;
  for (std::size_t i = 1; i < 1 + k; ++i) early.push_back(mib(rss_after[i]));
  for (std::size_t i = n - k; i < n; ++i) late.push_back(mib(rss_after[i]));
  const double growth = median(late) - median(early);
  fmt::print("\nResident memory after each of {} whole sessions (MiB): {}\n", n, list);
  fmt::print(
      "  growth, median of the last {} against sessions 2 to {}: {:+.1f} MiB   goal flat (< 8 MiB): {}\n", k,
      1 + k, growth, growth < 8.0 ? "met" : "MISSED");
  std::string heap;
  for (double h : heap_after) heap += fmt::format("{}{:.1f}", heap.empty() ? "" : ", ", h);
  fmt::print("  of that in use on the heap (MiB): {}\n", heap);
  std::string freed;
  for (double f : records_freed) freed += fmt::format("{}{:.0f}", freed.empty() ? "" : ", ", f * 1024.0);
  fmt::print("  the driver's records of each session, dropped before that (KiB): {}\n", freed);
  // Per session from the tenth on: what a device serving thousands of
  // sessions would keep.
  if (n > 10) {
    const double per_session = (heap_after[n - 1] - heap_after[9]) * 1024.0 / double(n - 10);
    fmt::print("  heap growth from session 10 to {}: {:+.2f} MiB, {:+.1f} KiB per session\n", n,
               heap_after[n - 1] - heap_after[9], per_session);
  }
  fmt::print("\nload average at end: {}\n", test::load_average());
  return 0;
}
