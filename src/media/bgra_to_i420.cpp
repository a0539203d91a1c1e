#include "media/bgra_to_i420.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define TUVRA_X86 1
#endif

namespace tuvra {
namespace {

// Every vector path computes exactly these sums. All of them stay within
// 0..65535 after the bias, so 32-bit lanes never overflow, and adding 128 << 8
// before the shift turns the arithmetic shift of a signed sum into a logical
// shift of a non-negative one without changing the result.
constexpr int kYBias = 128 + (16 << 8);
constexpr int kUvBias = 128 + (128 << 8);

inline std::uint8_t y_of(int b, int g, int r) {
  return static_cast<std::uint8_t>(((66 * r + 129 * g + 25 * b + 128) >> 8) + 16);
}
inline std::uint8_t u_of(int b, int g, int r) {
  return static_cast<std::uint8_t>(((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128);
}
inline std::uint8_t v_of(int b, int g, int r) {
  return static_cast<std::uint8_t>(((112 * r - 94 * g - 18 * b + 128) >> 8) + 128);
}

// Pixels [from, ew) of one row; u and v are null on odd rows.
void row_scalar(const std::uint8_t* src, std::uint8_t* y, std::uint8_t* u, std::uint8_t* v,
                std::uint32_t from, std::uint32_t ew) {
  for (std::uint32_t c = from; c < ew; ++c) {
    const std::uint8_t* p = src + static_cast<std::size_t>(c) * 4;
    y[c] = y_of(p[0], p[1], p[2]);
    if (u && (c & 1) == 0) {
      u[c / 2] = u_of(p[0], p[1], p[2]);
      v[c / 2] = v_of(p[0], p[1], p[2]);
    }
  }
}

#ifdef TUVRA_X86

// 16 pixels a step. A pixel read as two 16-bit lanes is (G << 8 | B, A << 8 | R):
// masking gives (B, R), shifting gives (G, A), and one multiply-add per pair
// sums the weighted channels into a 32-bit lane per pixel.
std::uint32_t row_sse2(const std::uint8_t* src, std::uint8_t* y, std::uint8_t* u, std::uint8_t* v,
                       std::uint32_t ew) {
  const __m128i low_bytes = _mm_set1_epi16(0x00ff);
  const __m128i y_br = _mm_set1_epi32((66 << 16) | 25);
  const __m128i y_ga = _mm_set1_epi32(129);
  const __m128i y_bias = _mm_set1_epi32(kYBias);
  // Even 32-bit lanes compute U, odd ones V, from the same duplicated pixel.
  const __m128i uv_br = _mm_setr_epi16(112, -38, -18, 112, 112, -38, -18, 112);
  const __m128i uv_ga = _mm_setr_epi16(-74, 0, -94, 0, -74, 0, -94, 0);
  const __m128i uv_bias = _mm_set1_epi32(kUvBias);
  std::uint32_t c = 0;
  for (; c + 16 <= ew; c += 16) {
    const auto* in = reinterpret_cast<const __m128i*>(src + static_cast<std::size_t>(c) * 4);
    __m128i px[4], ys[4];
#pragma GCC unroll 4
    for (int k = 0; k < 4; ++k) {
      px[k] = _mm_loadu_si128(in + k);
      __m128i br = _mm_and_si128(px[k], low_bytes);
      __m128i ga = _mm_srli_epi16(px[k], 8);
      __m128i sum = _mm_add_epi32(_mm_madd_epi16(br, y_br), _mm_madd_epi16(ga, y_ga));
      ys[k] = _mm_srli_epi32(_mm_add_epi32(sum, y_bias), 8);
    }
    __m128i y16a = _mm_packs_epi32(ys[0], ys[1]);
    __m128i y16b = _mm_packs_epi32(ys[2], ys[3]);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y + c), _mm_packus_epi16(y16a, y16b));
    if (!u) continue;
    __m128i uvs[4];
#pragma GCC unroll 4
    for (int k = 0; k < 4; ++k) {
      __m128i even = _mm_shuffle_epi32(px[k], _MM_SHUFFLE(2, 2, 0, 0));
      __m128i br = _mm_and_si128(even, low_bytes);
      __m128i ga = _mm_srli_epi16(even, 8);
      __m128i sum = _mm_add_epi32(_mm_madd_epi16(br, uv_br), _mm_madd_epi16(ga, uv_ga));
      uvs[k] = _mm_srli_epi32(_mm_add_epi32(sum, uv_bias), 8);
    }
    // Bytes U0 V0 U1 V1 ... U7 V7, split into the two planes.
    __m128i uv = _mm_packus_epi16(_mm_packs_epi32(uvs[0], uvs[1]), _mm_packs_epi32(uvs[2], uvs[3]));
    __m128i u16 = _mm_and_si128(uv, low_bytes);
    __m128i v16 = _mm_srli_epi16(uv, 8);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(u + c / 2), _mm_packus_epi16(u16, u16));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(v + c / 2), _mm_packus_epi16(v16, v16));
  }
  return c;
}

// 32 pixels a step with byte multiply-adds. For Y the weights are the
// unsigned operand (129 does not fit a signed byte) and the pixels, less 128,
// the signed one; the 128 × (66 + 129 + 25) taken off comes back with the
// bias. For U and V the pixels are the unsigned operand and the weights fit
// signed bytes. Every partial sum stays within a signed 16-bit lane, and the
// biased totals within 0..65535, so the results are exact. The packs work
// within 128-bit halves; one permute puts the bytes back in order.
__attribute__((target("avx2"))) std::uint32_t row_avx2(const std::uint8_t* src, std::uint8_t* y,
                                                       std::uint8_t* u, std::uint8_t* v, std::uint32_t ew) {
  const __m256i minus_128 = _mm256_set1_epi8(static_cast<char>(0x80));
  const __m256i y_weights = _mm256_setr_epi8(
      25, static_cast<char>(129), 66, 0, 25, static_cast<char>(129), 66, 0, 25, static_cast<char>(129), 66, 0,
      25, static_cast<char>(129), 66, 0, 25, static_cast<char>(129), 66, 0, 25, static_cast<char>(129), 66, 0,
      25, static_cast<char>(129), 66, 0, 25, static_cast<char>(129), 66, 0);
  const __m256i y_bias = _mm256_set1_epi16(static_cast<short>(128 * (66 + 129 + 25) + kYBias));
  // Even 32-bit lanes compute U, odd ones V, from the same duplicated pixel.
  const __m256i uv_weights =
      _mm256_setr_epi8(112, -74, -38, 0, -18, -94, 112, 0, 112, -74, -38, 0, -18, -94, 112, 0, 112, -74, -38,
                       0, -18, -94, 112, 0, 112, -74, -38, 0, -18, -94, 112, 0);
  const __m256i uv_bias = _mm256_set1_epi16(static_cast<short>(kUvBias));
  const __m256i in_order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  const __m256i split_uv = _mm256_setr_epi8(0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15, 0, 2, 4, 6,
                                            8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15);
  std::uint32_t c = 0;
  for (; c + 32 <= ew; c += 32) {
    const auto* in = reinterpret_cast<const __m256i*>(src + static_cast<std::size_t>(c) * 4);
    __m256i px[4], sums[4];
#pragma GCC unroll 4
    for (int k = 0; k < 4; ++k) {
      px[k] = _mm256_loadu_si256(in + k);
      sums[k] = _mm256_maddubs_epi16(y_weights, _mm256_xor_si256(px[k], minus_128));
    }
    __m256i y01 = _mm256_srli_epi16(_mm256_add_epi16(_mm256_hadd_epi16(sums[0], sums[1]), y_bias), 8);
    __m256i y23 = _mm256_srli_epi16(_mm256_add_epi16(_mm256_hadd_epi16(sums[2], sums[3]), y_bias), 8);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(y + c),
                        _mm256_permutevar8x32_epi32(_mm256_packus_epi16(y01, y23), in_order));
    if (!u) continue;
#pragma GCC unroll 4
    for (int k = 0; k < 4; ++k) {
      __m256i even = _mm256_shuffle_epi32(px[k], _MM_SHUFFLE(2, 2, 0, 0));
      sums[k] = _mm256_maddubs_epi16(even, uv_weights);
    }
    __m256i uv01 = _mm256_srli_epi16(_mm256_add_epi16(_mm256_hadd_epi16(sums[0], sums[1]), uv_bias), 8);
    __m256i uv23 = _mm256_srli_epi16(_mm256_add_epi16(_mm256_hadd_epi16(sums[2], sums[3]), uv_bias), 8);
    __m256i uv = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(uv01, uv23), in_order);  // U0 V0 ... U15 V15
    uv = _mm256_shuffle_epi8(uv, split_uv);  // U0-7 V0-7 | U8-15 V8-15
    uv = _mm256_permute4x64_epi64(uv, _MM_SHUFFLE(3, 1, 2, 0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(u + c / 2), _mm256_castsi256_si128(uv));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(v + c / 2), _mm256_extracti128_si256(uv, 1));
  }
  return c;
}

bool has_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}

#endif

ConvertPath usable(ConvertPath wanted) {
#ifdef TUVRA_X86
  if (wanted == ConvertPath::Avx2 && !has_avx2()) return ConvertPath::Sse2;
  return wanted;
#else
  (void)wanted;
  return ConvertPath::Scalar;
#endif
}

}  // namespace

std::size_t i420_size(std::uint32_t even_width, std::uint32_t even_height) {
  const std::size_t luma = static_cast<std::size_t>(even_width) * even_height;
  return luma + luma / 2;
}

ConvertPath best_convert_path() { return usable(ConvertPath::Avx2); }

std::string_view convert_path_name(ConvertPath path) {
  switch (path) {
    case ConvertPath::Scalar:
      return "scalar";
    case ConvertPath::Sse2:
      return "SSE2";
    case ConvertPath::Avx2:
      return "AVX2";
  }
  return "?";
}

void bgra_to_i420_with(ConvertPath path, const std::uint8_t* src, std::uint32_t width, std::uint32_t height,
                       std::uint8_t* dst) {
  path = usable(path);
  const std::uint32_t ew = width & ~1u;
  const std::uint32_t eh = height & ~1u;
  const std::size_t stride = static_cast<std::size_t>(width) * 4;
  const std::size_t chroma_width = ew / 2;
  std::uint8_t* u_plane = dst + static_cast<std::size_t>(ew) * eh;
  std::uint8_t* v_plane = u_plane + chroma_width * (eh / 2);
  for (std::uint32_t r = 0; r < eh; ++r) {
    const std::uint8_t* in = src + r * stride;
    std::uint8_t* y = dst + static_cast<std::size_t>(r) * ew;
    std::uint8_t* u = (r & 1) ? nullptr : u_plane + (r / 2) * chroma_width;
    std::uint8_t* v = (r & 1) ? nullptr : v_plane + (r / 2) * chroma_width;
    std::uint32_t done = 0;
#ifdef TUVRA_X86
    if (path == ConvertPath::Avx2) done = row_avx2(in, y, u, v, ew);
    if (path == ConvertPath::Sse2) done = row_sse2(in, y, u, v, ew);
#endif
    row_scalar(in, y, u, v, done, ew);
  }
}

void bgra_to_i420(const std::uint8_t* src, std::uint32_t width, std::uint32_t height, std::uint8_t* dst) {
  static const ConvertPath path = best_convert_path();
  bgra_to_i420_with(path, src, width, height, dst);
}

}  // namespace tuvra
