/*
 * Computes the weighted sums and the rounding of the resampler, row by row, in versions grouped by
 * instruction set. A vertical kernel blends several byte rows into one float row, a horizontal
 * kernel sums weighted pixels along such a row, and a rounding kernel turns floats into bytes. The
 * vector versions take whole blocks and leave the remainder to narrower code doing the same
 * arithmetic. Callers name a set and get its table from row_kernels, which checks the CPU first,
 * so the AVX2 code is reached only where it can run.
 */
#include "resize_kernels.h"

#include "pixel_math.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace zembrel {
namespace resize_kernels {
namespace {

// Finishes the samples from j0 on, one at a time; with j0 = 0 it is the whole generic kernel. Each
// sum takes the taps in the same order as a vector lane does, so where the blocks end does not
// alter a value.
void vertical_tail(const std::uint8_t* const* in_rows, const float* w, std::uint32_t count, std::size_t j0,
                   std::size_t row_len, float* out_row) {
  for (std::size_t j = j0; j < row_len; ++j) {
    float acc = 0.0f;
    for (std::uint32_t t = 0; t < count; ++t) acc += static_cast<float>(in_rows[t][j]) * w[t];
    out_row[j] = acc;
  }
}

#if defined(__x86_64__)

// Sixteen bytes widened to four vectors of four floats.
inline void widen_u8x16(__m128i v, __m128 (&out)[4]) {
  const __m128i zero = _mm_setzero_si128();
  // Interleaving with zero bytes zero-extends each value, first to 16 bits and then to 32, and
  // keeps the order: out[0] gets bytes 0 to 3, out[3] bytes 12 to 15.
  const __m128i lo = _mm_unpacklo_epi8(v, zero);
  const __m128i hi = _mm_unpackhi_epi8(v, zero);
  out[0] = _mm_cvtepi32_ps(_mm_unpacklo_epi16(lo, zero));
  out[1] = _mm_cvtepi32_ps(_mm_unpackhi_epi16(lo, zero));
  out[2] = _mm_cvtepi32_ps(_mm_unpacklo_epi16(hi, zero));
  out[3] = _mm_cvtepi32_ps(_mm_unpackhi_epi16(hi, zero));
}

void vertical_row_sse2(const std::uint8_t* const* in_rows, const float* w, std::uint32_t count, std::size_t row_len,
                       float* out_row) {
  constexpr std::size_t kBlock = 32;
  std::size_t j0 = 0;
  for (; j0 + kBlock <= row_len; j0 += kBlock) {
    // Eight vectors of four hold the block's 32 sums until all taps are added, and are stored
    // once. For h = 1 and k = 2 the vector is acc[6], covering samples 24 to 27 of the block.
    __m128 acc[8];
    for (__m128& a : acc) a = _mm_setzero_ps();
    for (std::uint32_t t = 0; t < count; ++t) {
      const __m128 wt = _mm_set1_ps(w[t]);
      for (std::size_t h = 0; h < 2; ++h) {
        __m128 v[4];
        widen_u8x16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in_rows[t] + j0 + 16 * h)), v);
        for (std::size_t k = 0; k < 4; ++k) acc[4 * h + k] = _mm_add_ps(acc[4 * h + k], _mm_mul_ps(v[k], wt));
      }
    }
    for (std::size_t k = 0; k < 8; ++k) _mm_storeu_ps(out_row + j0 + 4 * k, acc[k]);
  }
  vertical_tail(in_rows, w, count, j0, row_len, out_row);
}

// Needs a CPU with AVX2. Multiply and add stay separate, and the attribute leaves out fma, since a
// fused step rounds once instead of twice and could change the last bit.
__attribute__((target("avx2"))) void vertical_row_avx2(const std::uint8_t* const* in_rows, const float* w,
                                                       std::uint32_t count, std::size_t row_len, float* out_row) {
  constexpr std::size_t kBlock = 64;
  std::size_t j0 = 0;
  for (; j0 + kBlock <= row_len; j0 += kBlock) {
    __m256 acc[8];
    for (__m256& a : acc) a = _mm256_setzero_ps();
    for (std::uint32_t t = 0; t < count; ++t) {
      const __m256 wt = _mm256_set1_ps(w[t]);
      const std::uint8_t* in = in_rows[t] + j0;
      for (std::size_t k = 0; k < 8; ++k) {
        const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(in + 8 * k));
        const __m256 v = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(bytes));
        acc[k] = _mm256_add_ps(acc[k], _mm256_mul_ps(v, wt));
      }
    }
    for (std::size_t k = 0; k < 8; ++k) _mm256_storeu_ps(out_row + j0 + 8 * k, acc[k]);
  }
  // Of 100 samples, the loop above takes 64, this one 32 in groups of eight, and vertical_tail the
  // last 4.
  for (; j0 + 8 <= row_len; j0 += 8) {
    __m256 acc = _mm256_setzero_ps();
    for (std::uint32_t t = 0; t < count; ++t) {
      const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(in_rows[t] + j0));
      acc = _mm256_add_ps(acc, _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(bytes)), _mm256_set1_ps(w[t])));
    }
    _mm256_storeu_ps(out_row + j0, acc);
  }
  vertical_tail(in_rows, w, count, j0, row_len, out_row);
}

#endif

void vertical_row_generic(const std::uint8_t* const* in_rows, const float* w, std::uint32_t count,
                          std::size_t row_len, float* out_row) {
  vertical_tail(in_rows, w, count, 0, row_len, out_row);
}

#if defined(__x86_64__)

// The horizontal pass' sums over a float row, one output's three channels in the first
// three lanes of a vector: lane c adds sample 3t + c times the tap's weight, tap by
// tap. The fourth lane reads one float past a pixel, so the input row carries one
// float of padding, and each store writes one float past its pixel, so acc does too.
inline __m128 tap_sums(const float* p, const float* w, std::uint32_t n) {
  __m128 a = _mm_setzero_ps();
  for (std::uint32_t t = 0; t < n; ++t) a = _mm_add_ps(a, _mm_mul_ps(_mm_loadu_ps(p + 3 * t), _mm_set1_ps(w[t])));
  return a;
}

void horizontal_sums_sse2(const float* in, const AxisTaps& taps, float* acc) {
  const float* weights = taps.weights.data();
  const std::size_t n_out = taps.first.size();
  std::size_t x = 0;
  // Four outputs with equal tap counts advance together so that their sums do not
  // wait on each other.
  for (; x + 4 <= n_out; x += 4) {
    const std::uint32_t n = taps.count[x];
    // Windows may start anywhere, but the shared loop below needs one tap count for all four. A
    // mixed group is done output by output, and continue still moves on by four.
    if (taps.count[x + 1] != n || taps.count[x + 2] != n || taps.count[x + 3] != n) {
      for (std::size_t q = 0; q < 4; ++q) {
        _mm_storeu_ps(acc + 3 * (x + q),
                      tap_sums(in + std::size_t{taps.first[x + q]} * 3, weights + taps.offset[x + q], taps.count[x + q]));
      }
      continue;
    }
    const float* p[4];
    const float* w[4];
    __m128 a[4];
    for (std::size_t q = 0; q < 4; ++q) {
      p[q] = in + std::size_t{taps.first[x + q]} * 3;
      w[q] = weights + taps.offset[x + q];
      a[q] = _mm_setzero_ps();
    }
    for (std::uint32_t t = 0; t < n; ++t) {
      for (std::size_t q = 0; q < 4; ++q) {
        a[q] = _mm_add_ps(a[q], _mm_mul_ps(_mm_loadu_ps(p[q] + 3 * t), _mm_set1_ps(w[q][t])));
      }
    }
    // Stores must go in rising order of x: output 0 writes acc[0] to acc[3], and output 1 then
    // overwrites the stray acc[3] with its own first channel.
    for (std::size_t q = 0; q < 4; ++q) _mm_storeu_ps(acc + 3 * (x + q), a[q]);
  }
  for (; x < n_out; ++x) {
    _mm_storeu_ps(acc + 3 * x, tap_sums(in + std::size_t{taps.first[x]} * 3, weights + taps.offset[x], taps.count[x]));
  }
}

// round_to_u8 eight values at a time: NaN and negatives to 0 (max returns its second
// operand for NaN), 255 and above to 255, else the truncation plus one from .5 on.
__attribute__((target("avx2"))) std::size_t round_row_avx2(const float* in, std::size_t n, std::uint8_t* dst) {
  const __m256 zero = _mm256_setzero_ps();
  const __m256 top = _mm256_set1_ps(255.0f);
  const __m256 half = _mm256_set1_ps(0.5f);
  std::size_t j = 0;
  for (; j + 8 <= n; j += 8) {
    const __m256 v = _mm256_min_ps(_mm256_max_ps(_mm256_loadu_ps(in + j), zero), top);
    const __m256i whole = _mm256_cvttps_epi32(v);
    const __m256 fraction = _mm256_sub_ps(v, _mm256_cvtepi32_ps(whole));
    const __m256i up = _mm256_castps_si256(_mm256_cmp_ps(fraction, half, _CMP_GE_OQ));
    // The comparison gives all ones, which is -1 as an integer, so subtracting it adds one: 254.5
    // has whole 254 and fraction 0.5 and becomes 255.
    const __m256i rounded = _mm256_sub_epi32(whole, up);
    // Packing the two 128-bit halves keeps the eight values in order; a 256-bit pack would work
    // within each half and interleave them.
    const __m128i words = _mm_packus_epi32(_mm256_castsi256_si128(rounded), _mm256_extracti128_si256(rounded, 1));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + j), _mm_packus_epi16(words, words));
  }
  return j;
}

#endif

void round_tail(const float* in, std::size_t j, std::size_t n, std::uint8_t* dst) {
  for (; j < n; ++j) dst[j] = pixel_math::round_to_u8(in[j]);
}

void round_row_generic(const float* in, std::size_t n, std::uint8_t* dst) { round_tail(in, 0, n, dst); }

#if defined(__x86_64__)
void round_row_avx2_then_tail(const float* in, std::size_t n, std::uint8_t* dst) {
  // The vector part runs first and returns where it stopped: with n = 20 it writes 16 bytes and
  // the tail the other 4.
  round_tail(in, round_row_avx2(in, n, dst), n, dst);
}
#endif

void horizontal_sums_generic(const float* in, const AxisTaps& taps, float* acc) {
  // accumulate_taps adds to what acc holds, so stale values would leak into the sums without this.
  std::fill(acc, acc + taps.first.size() * 3, 0.0f);
  accumulate_taps(in, taps, 1.0f, acc);
}

constexpr RowKernels kGeneric{vertical_row_generic, horizontal_sums_generic, round_row_generic};
#if defined(__x86_64__)
constexpr RowKernels kSse2{vertical_row_sse2, horizontal_sums_sse2, round_row_generic};
constexpr RowKernels kAvx2{vertical_row_avx2, horizontal_sums_sse2, round_row_avx2_then_tail};
#endif

}  // namespace

const RowKernels& row_kernels(ResizeKernels kernels) noexcept {
  if (!resize_kernels_supported(kernels)) return kGeneric;
  switch (kernels) {
    case ResizeKernels::Generic: return kGeneric;
#if defined(__x86_64__)
    case ResizeKernels::Sse2: return kSse2;
    case ResizeKernels::Avx2: return kAvx2;
#else
    case ResizeKernels::Sse2:
    case ResizeKernels::Avx2: return kGeneric;
#endif
  }
  return kGeneric;
}

}  // namespace resize_kernels

bool resize_kernels_supported(ResizeKernels kernels) noexcept {
  switch (kernels) {
    case ResizeKernels::Generic: return true;
#if defined(__x86_64__)
    // SSE2 is part of the x86-64 baseline, so no probe is needed.
    case ResizeKernels::Sse2: return true;
    case ResizeKernels::Avx2: {
      // The CPU is asked once, on the first call to get here, and the answer is kept.
      static const bool avx2 = __builtin_cpu_supports("avx2");
      return avx2;
    }
#else
    case ResizeKernels::Sse2:
    case ResizeKernels::Avx2: return false;
#endif
  }
  return false;
}

ResizeKernels best_resize_kernels() noexcept {
  if (resize_kernels_supported(ResizeKernels::Avx2)) return ResizeKernels::Avx2;
  if (resize_kernels_supported(ResizeKernels::Sse2)) return ResizeKernels::Sse2;
  return ResizeKernels::Generic;
}

}  // namespace zembrel
