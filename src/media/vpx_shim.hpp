// A flat wrapper over libvpx's VP8 encoder: four functions with plain
// arguments. It never aborts; every failing libvpx call becomes a null
// context or an error code.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tuvra {

struct VpxShim;

// Called once per compressed frame before vpx_shim_encode returns; data is
// valid only during the call. keyframe is 1 or 0.
using VpxPacketCallback = void (*)(const std::uint8_t* data, std::size_t size, int keyframe, void* user);

// Real-time CBR settings for an even width and height; null on any failure.
VpxShim* vpx_shim_create(std::uint32_t width, std::uint32_t height, std::uint32_t bitrate_kbps);
// i420: Y then U then V, tightly packed. Returns 0, -1 (no usable context or
// the image cannot be wrapped) or libvpx's error code.
int vpx_shim_encode(VpxShim* shim, const std::uint8_t* i420, std::uint32_t width, std::uint32_t height,
                    std::int64_t pts, int force_keyframe, VpxPacketCallback callback, void* user);
// Returns 0, -1 (no usable context) or libvpx's error code; on failure the old rate stays.
int vpx_shim_set_bitrate(VpxShim* shim, std::uint32_t bitrate_kbps);
// Null is allowed.
void vpx_shim_destroy(VpxShim* shim);

// Encoder threads for a process that may run on `cpus` CPUs: one fewer than
// the CPUs, at least 1 and at most 4. libvpx's worker threads wait for each
// other by spinning, so a worker per CPU starves the capture thread and the X
// server; on 2 CPUs four workers fell to a fifth of the frame rate of one.
unsigned vpx_shim_thread_count(unsigned cpus);

}  // namespace tuvra
