// |X| of split complex bins in single precision, as glibc's hypotf gives it.
#pragma once

#include <cmath>
#include <cstddef>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zembrel {

// hypotf the way glibc computes it: in double the squares are exact and their sum and root are
// rounded once each; a value that is not finite takes std::hypot.
inline float hypot_magnitude(float re, float im) noexcept {
  const double r = re, i = im;
  if (!std::isfinite(r) || !std::isfinite(i)) return std::hypot(re, im);
  return static_cast<float>(std::sqrt(r * r + i * i));
}

// hypotf the way glibc computes it for finite values: the squares are exact in double, their
// sum and root rounded once each, then the root rounded to float. Two lanes at a time on SSE2;
// a value that is not finite then takes std::hypot (inf beats NaN there).
inline void hypot_magnitudes(const float* re, const float* im, float* out, std::size_t n) noexcept {
  std::size_t k = 0;
#if defined(__SSE2__)
  for (; k + 4 <= n; k += 4) {
    const __m128 r = _mm_loadu_ps(re + k), i = _mm_loadu_ps(im + k);
    const __m128d r_lo = _mm_cvtps_pd(r), i_lo = _mm_cvtps_pd(i);
    const __m128d r_hi = _mm_cvtps_pd(_mm_movehl_ps(r, r)), i_hi = _mm_cvtps_pd(_mm_movehl_ps(i, i));
    const __m128d lo = _mm_sqrt_pd(_mm_add_pd(_mm_mul_pd(r_lo, r_lo), _mm_mul_pd(i_lo, i_lo)));
    const __m128d hi = _mm_sqrt_pd(_mm_add_pd(_mm_mul_pd(r_hi, r_hi), _mm_mul_pd(i_hi, i_hi)));
    _mm_storeu_ps(out + k, _mm_movelh_ps(_mm_cvtpd_ps(lo), _mm_cvtpd_ps(hi)));
  }
#endif
  for (; k < n; ++k) out[k] = hypot_magnitude(re[k], im[k]);
  for (k = 0; k < n; ++k)
    if (!std::isfinite(out[k])) out[k] = std::hypot(re[k], im[k]);
}

}  // namespace zembrel
