// BGRA to I420 with the BT.601 limited-range integer formula:
//   Y = ((66R + 129G + 25B + 128) >> 8) + 16
//   U = ((-38R - 74G + 112B + 128) >> 8) + 128
//   V = ((112R - 94G - 18B + 128) >> 8) + 128    (>> rounds toward minus infinity)
// Chroma is the top-left pixel of each 2 × 2 block, not an average.
//
// The frame is read with a stride of width × 4; the encoded size is width and
// height rounded down to even, so an odd last column and row are left out.
// The output is one buffer: Y (ew × eh), then U and V ((ew/2) × (eh/2) each).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tuvra {

enum class ConvertPath { Scalar, Sse2, Avx2 };

std::size_t i420_size(std::uint32_t even_width, std::uint32_t even_height);

// The fastest path this processor runs.
ConvertPath best_convert_path();
std::string_view convert_path_name(ConvertPath path);

// src holds at least width × height × 4 bytes; dst i420_size(width & ~1, height & ~1).
void bgra_to_i420(const std::uint8_t* src, std::uint32_t width, std::uint32_t height, std::uint8_t* dst);
// The same with a chosen path; a path the processor lacks falls back to the next slower one.
void bgra_to_i420_with(ConvertPath path, const std::uint8_t* src, std::uint32_t width, std::uint32_t height,
                       std::uint8_t* dst);

}  // namespace tuvra
