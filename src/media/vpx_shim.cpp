/*
 * Implements the flat libvpx wrapper. vpx_shim_create allocates a zeroed context, fills a VP8
 * configuration from libvpx's defaults, initialises the codec and sets the speed control, marking
 * the context initialised only once all three have succeeded. Encode and bitrate change refuse a
 * null or uninitialised context with -1, and each bitrate change starts from the stored
 * configuration.
 */
#include "media/vpx_shim.hpp"

#include <sched.h>
#include <vpx/vp8cx.h>
#include <vpx/vpx_encoder.h>

#include <algorithm>
#include <cstdlib>

namespace tuvra {

struct VpxShim {
  vpx_codec_ctx_t codec;
  // Kept so that a bitrate change starts from the configuration in force.
  vpx_codec_enc_cfg_t config;
  // Zero from calloc, and set to 1 only as the last step of a successful create.
  int initialised;
};

// 1 CPU clamps to 2 and gives 1 thread; 3 gives 2; 8 clamps to 5 and gives 4.
unsigned vpx_shim_thread_count(unsigned cpus) { return std::clamp(cpus, 2u, 5u) - 1; }

namespace {

// The CPUs this process may run on now (its affinity), not the machine's.
unsigned usable_cpus() {
  cpu_set_t set;
  // A failed affinity query counts as one CPU, which still gives one thread.
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return static_cast<unsigned>(CPU_COUNT(&set));
}

}  // namespace

VpxShim* vpx_shim_create(std::uint32_t width, std::uint32_t height, std::uint32_t bitrate_kbps) {
  auto* shim = static_cast<VpxShim*>(std::calloc(1, sizeof(VpxShim)));
  if (!shim) return nullptr;
  if (vpx_codec_enc_config_default(vpx_codec_vp8_cx(), &shim->config, 0) != VPX_CODEC_OK) {
    std::free(shim);
    return nullptr;
  }
  vpx_codec_enc_cfg_t& cfg = shim->config;
  cfg.g_threads = vpx_shim_thread_count(usable_cpus());
  cfg.g_w = width;
  cfg.g_h = height;
  cfg.g_timebase.num = 1;
  // A microsecond timebase lets callers pass presentation times in microseconds unchanged.
  cfg.g_timebase.den = 1000000;
  cfg.g_error_resilient = 1;
  // No lag, so each encode call gives out its own frame's packets.
  cfg.g_lag_in_frames = 0;
  cfg.rc_end_usage = VPX_CBR;
  cfg.rc_target_bitrate = bitrate_kbps;
  // libvpx takes these buffer sizes in milliseconds.
  cfg.rc_buf_sz = 1000;
  cfg.rc_buf_initial_sz = 500;
  cfg.rc_buf_optimal_sz = 600;
  cfg.kf_mode = VPX_KF_AUTO;
  cfg.kf_max_dist = 300;
  if (vpx_codec_enc_init_ver(&shim->codec, vpx_codec_vp8_cx(), &cfg, 0, VPX_ENCODER_ABI_VERSION) !=
      VPX_CODEC_OK) {
    std::free(shim);
    return nullptr;
  }
  // The codec is already initialised here, so it is destroyed before the memory is freed.
  if (vpx_codec_control(&shim->codec, VP8E_SET_CPUUSED, 8) != VPX_CODEC_OK) {
    vpx_codec_destroy(&shim->codec);
    std::free(shim);
    return nullptr;
  }
  shim->initialised = 1;
  return shim;
}

int vpx_shim_encode(VpxShim* shim, const std::uint8_t* i420, std::uint32_t width, std::uint32_t height,
                    std::int64_t pts, int force_keyframe, VpxPacketCallback callback, void* user) {
  if (!shim || !shim->initialised) return -1;
  vpx_image_t image;
  // libvpx only reads the planes; wrapping takes a non-const pointer.
  if (!vpx_img_wrap(&image, VPX_IMG_FMT_I420, width, height, 1, const_cast<std::uint8_t*>(i420))) return -1;
  const vpx_enc_frame_flags_t flags = force_keyframe ? VPX_EFLAG_FORCE_KF : 0;
  // VPX_CODEC_OK is 0, so only an error enters this branch; the frame lasts one tick.
  if (vpx_codec_err_t err = vpx_codec_encode(&shim->codec, &image, pts, 1, flags, VPX_DL_REALTIME)) {
    return static_cast<int>(err);
  }
  vpx_codec_iter_t iter = nullptr;
  while (const vpx_codec_cx_pkt_t* pkt = vpx_codec_get_cx_data(&shim->codec, &iter)) {
    // Only compressed frame packets reach the callback; other packet kinds are skipped.
    if (pkt->kind != VPX_CODEC_CX_FRAME_PKT) continue;
    if (callback) {
      callback(static_cast<const std::uint8_t*>(pkt->data.frame.buf), pkt->data.frame.sz,
               (pkt->data.frame.flags & VPX_FRAME_IS_KEY) ? 1 : 0, user);
    }
  }
  return 0;
}

int vpx_shim_set_bitrate(VpxShim* shim, std::uint32_t bitrate_kbps) {
  if (!shim || !shim->initialised) return -1;
  // Works on a copy, so a rejected configuration leaves the stored one and the old rate untouched.
  vpx_codec_enc_cfg_t changed = shim->config;
  changed.rc_target_bitrate = bitrate_kbps;
  if (vpx_codec_err_t err = vpx_codec_enc_config_set(&shim->codec, &changed)) return static_cast<int>(err);
  shim->config = changed;
  return 0;
}

void vpx_shim_destroy(VpxShim* shim) {
  if (!shim) return;
  if (shim->initialised) vpx_codec_destroy(&shim->codec);
  std::free(shim);
}

}  // namespace tuvra
