#include "zembrel/core/resize.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>

#include "pixel_math.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace zembrel {
namespace {

using pixel_math::round_to_u8;
using pixel_math::saturate_i64;
using pixel_math::saturate_u32;

// The contributing source indices of every output index along one axis, with their
// normalised weights, stored flat.
struct AxisTaps {
  std::vector<std::uint32_t> first;
  std::vector<std::uint32_t> count;
  std::vector<std::size_t> offset;
  std::vector<float> weights;

  // Widens every window to the longest one with zero-weight taps, so that rows can be
  // processed in uniform groups. A zero-weight tap adds a signed zero, which changes
  // no sum but -0, and these sums start at +0 and so never become -0. Windows stay
  // inside [0, src).
  void pad_to_uniform(std::uint32_t src) {
    std::uint32_t longest = 0;
    for (std::uint32_t n : count) longest = std::max(longest, n);
    if (longest > src) return;
    std::vector<float> padded(first.size() * longest, 0.0f);
    for (std::size_t i = 0; i < first.size(); ++i) {
      const std::uint32_t start = std::min(first[i], src - longest);
      const std::uint32_t shift = first[i] - start;
      std::copy_n(weights.begin() + static_cast<std::ptrdiff_t>(offset[i]), count[i],
                  padded.begin() + static_cast<std::ptrdiff_t>(i * longest + shift));
      first[i] = start;
      count[i] = longest;
      offset[i] = i * longest;
    }
    weights = std::move(padded);
  }

  // True when every output takes exactly its own source index with weight 1, so the
  // pass would copy its input bit for bit.
  bool identity() const {
    for (std::size_t i = 0; i < first.size(); ++i) {
      for (std::uint32_t t = 0; t < count[i]; ++t) {
        float expected = first[i] + t == i ? 1.0f : 0.0f;
        if (weights[offset[i] + t] != expected) return false;
      }
    }
    return true;
  }
};

float triangle_kernel(float x) {
  float a = std::fabs(x);
  return a < 1.0f ? 1.0f - a : 0.0f;
}

// Cubic B-spline family with B = 0, C = 0.5 (Catmull-Rom).
float catmull_rom_kernel(float x) {
  constexpr float b = 0.0f;
  constexpr float c = 0.5f;
  float a = std::fabs(x);
  float a2 = a * a;
  float a3 = a2 * a;
  float k = 0.0f;
  if (a < 1.0f) {
    k = (12.0f - 9.0f * b - 6.0f * c) * a3 + (-18.0f + 12.0f * b + 6.0f * c) * a2 + (6.0f - 2.0f * b);
  } else if (a < 2.0f) {
    k = (-b - 6.0f * c) * a3 + (6.0f * b + 30.0f * c) * a2 + (-12.0f * b - 48.0f * c) * a + (8.0f * b + 24.0f * c);
  }
  return k / 6.0f;
}

float sinc(float t) {
  if (t == 0.0f) return 1.0f;
  float a = t * std::numbers::pi_v<float>;
  return std::sin(a) / a;
}

float lanczos3_kernel(float x) { return std::fabs(x) < 3.0f ? sinc(x) * sinc(x / 3.0f) : 0.0f; }

// Tap windows of the platform filters: centre (i + 0.5) * ratio, support widened by
// the downscale ratio, at least one tap.
AxisTaps filter_taps(std::uint32_t src, std::uint32_t dst, float (*kernel)(float), float support) {
  AxisTaps taps;
  taps.first.resize(dst);
  taps.count.resize(dst);
  taps.offset.resize(dst);
  const float ratio = static_cast<float>(src) / static_cast<float>(dst);
  const float scale = ratio < 1.0f ? 1.0f : ratio;
  const float src_support = support * scale;
  for (std::uint32_t i = 0; i < dst; ++i) {
    const float input = (static_cast<float>(i) + 0.5f) * ratio;
    std::int64_t left = std::clamp<std::int64_t>(saturate_i64(std::floor(input - src_support)), 0, std::int64_t{src} - 1);
    std::int64_t right = std::clamp<std::int64_t>(saturate_i64(std::ceil(input + src_support)), left + 1, src);
    const float centre = input - 0.5f;
    taps.first[i] = static_cast<std::uint32_t>(left);
    taps.count[i] = static_cast<std::uint32_t>(right - left);
    taps.offset[i] = taps.weights.size();
    float sum = 0.0f;
    for (std::int64_t k = left; k < right; ++k) {
      float w = kernel((static_cast<float>(k) - centre) / scale);
      taps.weights.push_back(w);
      sum += w;
    }
    // A zero sum cannot arise from these kernels, but must not turn pixels into NaN.
    if (sum != 0.0f) {
      for (std::size_t t = taps.offset[i]; t < taps.weights.size(); ++t) taps.weights[t] /= sum;
    }
  }
  return taps;
}

// Tap windows of the antialiased triangle: the same centres, a clamped window and
// the triangle weight max(0, 1 - |(k - (c - 0.5)) / support|).
AxisTaps antialias_taps(std::uint32_t src, std::uint32_t dst) {
  AxisTaps taps;
  taps.first.resize(dst);
  taps.count.resize(dst);
  taps.offset.resize(dst);
  const float ratio = static_cast<float>(src) / static_cast<float>(dst);
  const float support = std::max(ratio, 1.0f);
  for (std::uint32_t i = 0; i < dst; ++i) {
    const float c = ratio * (static_cast<float>(i) + 0.5f);
    std::int64_t left = std::clamp<std::int64_t>(saturate_i64(std::floor(c - support)), 0, std::int64_t{src} - 1);
    std::int64_t right = std::min<std::int64_t>(saturate_i64(std::ceil(c + support)), src);
    if (right <= left) right = left + 1;
    taps.first[i] = static_cast<std::uint32_t>(left);
    taps.count[i] = static_cast<std::uint32_t>(right - left);
    taps.offset[i] = taps.weights.size();
    float sum = 0.0f;
    for (std::int64_t k = left; k < right; ++k) {
      float w = std::max(0.0f, 1.0f - std::fabs((static_cast<float>(k) - (c - 0.5f)) / support));
      taps.weights.push_back(w);
      sum += w;
    }
    if (sum != 0.0f) {
      for (std::size_t t = taps.offset[i]; t < taps.weights.size(); ++t) taps.weights[t] /= sum;
    }
  }
  return taps;
}

// One output row of the vertical pass: the row's source rows accumulated tap by
// tap, in tap order, from +0, each sample times its tap's weight. Every variant
// below does exactly these single-precision operations per value, only several
// values at once; none may fuse the multiply and the add.
using VerticalRowFn = void (*)(const std::uint8_t* const* in_rows, const float* w, std::uint32_t count,
                               std::size_t row_len, float* out_row);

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

bool has_avx2() { return __builtin_cpu_supports("avx2"); }

VerticalRowFn pick_vertical_row() { return has_avx2() ? vertical_row_avx2 : vertical_row_sse2; }

#else

void vertical_row_generic(const std::uint8_t* const* in_rows, const float* w, std::uint32_t count,
                          std::size_t row_len, float* out_row) {
  vertical_tail(in_rows, w, count, 0, row_len, out_row);
}

VerticalRowFn pick_vertical_row() { return vertical_row_generic; }

#endif

// Adds, for every output pixel of one row, each horizontal tap's sample times
// (scale x the tap's weight) to acc (three floats per pixel), in tap order. A scale
// of 1 leaves the weights exact. Four neighbouring outputs with equal tap counts
// advance together so that their sums do not wait on each other.
template <class Sample>
void accumulate_taps(const Sample* row, const AxisTaps& taps, float scale, float* acc) {
  const float* weights = taps.weights.data();
  auto one = [&](std::size_t x) {
    const Sample* p = row + std::size_t{taps.first[x]} * 3;
    const float* w = weights + taps.offset[x];
    float r = acc[3 * x], g = acc[3 * x + 1], b = acc[3 * x + 2];
    for (std::uint32_t t = 0; t < taps.count[x]; ++t, p += 3) {
      const float wt = scale * w[t];
      r += static_cast<float>(p[0]) * wt;
      g += static_cast<float>(p[1]) * wt;
      b += static_cast<float>(p[2]) * wt;
    }
    acc[3 * x] = r;
    acc[3 * x + 1] = g;
    acc[3 * x + 2] = b;
  };
  const std::size_t n_out = taps.first.size();
  std::size_t x = 0;
  for (; x + 4 <= n_out; x += 4) {
    const std::uint32_t n = taps.count[x];
    if (taps.count[x + 1] != n || taps.count[x + 2] != n || taps.count[x + 3] != n) {
      for (std::size_t q = 0; q < 4; ++q) one(x + q);
      continue;
    }
    const Sample* p[4];
    const float* w[4];
    for (std::size_t q = 0; q < 4; ++q) {
      p[q] = row + std::size_t{taps.first[x + q]} * 3;
      w[q] = weights + taps.offset[x + q];
    }
    float a[12];
    std::copy(acc + 3 * x, acc + 3 * x + 12, a);
    for (std::uint32_t t = 0; t < n; ++t) {
      for (std::size_t q = 0; q < 4; ++q) {
        const float wt = scale * w[q][t];
        a[3 * q] += static_cast<float>(p[q][3 * t]) * wt;
        a[3 * q + 1] += static_cast<float>(p[q][3 * t + 1]) * wt;
        a[3 * q + 2] += static_cast<float>(p[q][3 * t + 2]) * wt;
      }
    }
    std::copy(a, a + 12, acc + 3 * x);
  }
  for (; x < n_out; ++x) one(x);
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
    const __m256i rounded = _mm256_sub_epi32(whole, up);
    const __m128i words = _mm_packus_epi32(_mm256_castsi256_si128(rounded), _mm256_extracti128_si256(rounded, 1));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + j), _mm_packus_epi16(words, words));
  }
  return j;
}

#endif

void round_row(const float* in, std::size_t n, std::uint8_t* dst) {
  std::size_t j = 0;
#if defined(__x86_64__)
  static const bool avx2 = has_avx2();
  if (avx2) j = round_row_avx2(in, n, dst);
#endif
  for (; j < n; ++j) dst[j] = round_to_u8(in[j]);
}

// One output row of the horizontal pass over the 8-bit source itself, when the
// height is unchanged, rounded into 8 bits.
template <class Sample>
void horizontal_row(const Sample* in, const AxisTaps& taps, std::vector<float>& acc, std::uint8_t* dst) {
  std::fill(acc.begin(), acc.end(), 0.0f);
  accumulate_taps(in, taps, 1.0f, acc.data());
  round_row(acc.data(), taps.first.size() * 3, dst);
}

// The horizontal pass over the vertical sums, whose row and acc carry one float of padding.
void horizontal_float_row(const float* in, const AxisTaps& taps, std::vector<float>& acc, std::uint8_t* dst) {
#if defined(__x86_64__)
  horizontal_sums_sse2(in, taps, acc.data());
#else
  std::fill(acc.begin(), acc.end(), 0.0f);
  accumulate_taps(in, taps, 1.0f, acc.data());
#endif
  round_row(acc.data(), taps.first.size() * 3, dst);
}

Result<std::vector<float>> float_buffer(std::uint32_t width, std::uint32_t height) {
  ZEMBREL_ASSIGN(std::size_t bytes, checked_pixel_buffer_bytes(width, height, 3, sizeof(float)));
  return std::vector<float>(bytes / sizeof(float));
}

}  // namespace

struct RowResampler::State {
  // Which passes run: an axis whose taps are the identity is skipped, as the pass
  // would copy exactly; both are when the size is unchanged.
  enum class Mode : std::uint8_t { Copy, Horizontal, Vertical, Both };

  ImageSize source;
  ImageSize target;
  Mode mode = Mode::Copy;
  AxisTaps rows;
  AxisTaps cols;
  // The last source rows, row r in slot r % ring_rows: enough for any output row's taps.
  std::uint32_t ring_rows = 0;
  std::vector<std::uint8_t> ring;
  std::vector<const std::uint8_t*> tap_rows;
  VerticalRowFn vertical_row = pick_vertical_row();
  std::vector<float> sums;
  std::vector<float> acc;
  std::vector<std::uint8_t> out_row;
  std::uint32_t pushed = 0;
  std::uint32_t next_out = 0;

  std::size_t src_row_len() const { return std::size_t{source.width} * 3; }
  std::uint32_t last_tap(std::uint32_t y) const { return rows.first[y] + rows.count[y] - 1; }

  Result<void> emit_vertical(const ResampledRowSink& sink) {
    const std::uint32_t y = next_out;
    const std::uint32_t count = rows.count[y];
    for (std::uint32_t t = 0; t < count; ++t) {
      tap_rows[t] = ring.data() + std::size_t{(rows.first[y] + t) % ring_rows} * src_row_len();
    }
    vertical_row(tap_rows.data(), rows.weights.data() + rows.offset[y], count, src_row_len(), sums.data());
    if (mode == Mode::Vertical) {
      round_row(sums.data(), src_row_len(), out_row.data());
    } else {
      horizontal_float_row(sums.data(), cols, acc, out_row.data());
    }
    ++next_out;
    return sink(y, out_row.data());
  }
};

RowResampler::RowResampler(std::unique_ptr<State> state) : state_(std::move(state)) {}
RowResampler::RowResampler(RowResampler&&) noexcept = default;
RowResampler& RowResampler::operator=(RowResampler&&) noexcept = default;
RowResampler::~RowResampler() = default;

Result<RowResampler> RowResampler::create(ImageSize source, ImageSize target, ResampleFilter filter) {
  if (source.width == 0 || source.height == 0) {
    return Error::of(ErrorKind::ImageDecode, "resampling requires a non-empty source image");
  }
  // Both row buffers below are bounded by the pixel buffer limit like any image.
  ZEMBREL_TRY(checked_pixel_buffer_bytes(source.width, 1, 3, sizeof(float)));
  ZEMBREL_TRY(checked_pixel_buffer_bytes(target.width, 1, 3, sizeof(float)));
  auto state = std::make_unique<State>();
  state->source = source;
  state->target = target;
  RowResampler resampler(std::move(state));
  State& s = *resampler.state_;
  if (source == target || target.width == 0 || target.height == 0) return resampler;

  float (*kernel)(float) = triangle_kernel;
  float support = 1.0f;
  switch (filter) {
    case ResampleFilter::Triangle:
      break;
    case ResampleFilter::CatmullRom:
      kernel = catmull_rom_kernel;
      support = 2.0f;
      break;
    case ResampleFilter::Lanczos3:
      kernel = lanczos3_kernel;
      support = 3.0f;
      break;
  }
  s.rows = filter_taps(source.height, target.height, kernel, support);
  s.cols = filter_taps(source.width, target.width, kernel, support);
  const std::size_t out_len = std::size_t{target.width} * 3;
  s.out_row.resize(out_len);
  // Both axes cannot be the identity, since the size differs.
  if (s.rows.identity()) {
    s.mode = State::Mode::Horizontal;
  } else {
    s.mode = s.cols.identity() ? State::Mode::Vertical : State::Mode::Both;
    for (std::uint32_t n : s.rows.count) s.ring_rows = std::max(s.ring_rows, n);
    ZEMBREL_ASSIGN(const std::size_t ring_bytes, checked_pixel_buffer_bytes(source.width, s.ring_rows, 3, 1));
    s.ring.resize(ring_bytes);
    s.tap_rows.resize(s.ring_rows);
    s.sums.resize(s.src_row_len() + 1);
  }
  if (s.mode != State::Mode::Vertical) {
    s.cols.pad_to_uniform(source.width);
    s.acc.resize(out_len + 1);
  }
  return resampler;
}

Result<void> RowResampler::push_row(const std::uint8_t* row, const ResampledRowSink& sink) {
  State& s = *state_;
  if (s.pushed >= s.source.height) return Error::of(ErrorKind::ImageDecode, "more source rows than the image has");
  const std::uint32_t r = s.pushed++;
  if (s.target.width == 0 || s.target.height == 0) return Ok{};
  switch (s.mode) {
    case State::Mode::Copy:
      ++s.next_out;
      return sink(r, row);
    case State::Mode::Horizontal:
      if (r >= s.target.height) return Ok{};
      horizontal_row(row, s.cols, s.acc, s.out_row.data());
      ++s.next_out;
      return sink(r, s.out_row.data());
    case State::Mode::Vertical:
    case State::Mode::Both:
      break;
  }
  std::copy_n(row, s.src_row_len(), s.ring.data() + std::size_t{r % s.ring_rows} * s.src_row_len());
  // Tap windows only move down, so the rows an output needs are the last ones in.
  while (s.next_out < s.target.height && s.last_tap(s.next_out) <= r) ZEMBREL_TRY(s.emit_vertical(sink));
  return Ok{};
}

bool RowResampler::done() const noexcept {
  const State& s = *state_;
  return s.target.width == 0 || s.next_out >= s.target.height;
}

Result<RgbImage> resample(const RgbImage& image, std::uint32_t width, std::uint32_t height, ResampleFilter filter) {
  if (image.width == width && image.height == height) return image;
  ZEMBREL_ASSIGN(RgbImage out, make_rgb_image(width, height));
  if (image.empty() || out.empty()) return out;
  ZEMBREL_ASSIGN(RowResampler resampler,
                 RowResampler::create({image.width, image.height}, {width, height}, filter));
  const ResampledRowSink sink = [&out](std::uint32_t y, const std::uint8_t* row) -> Result<void> {
    std::copy_n(row, out.row_bytes(), out.row(y));
    return Ok{};
  };
  for (std::uint32_t y = 0; y < image.height; ++y) ZEMBREL_TRY(resampler.push_row(image.row(y), sink));
  return out;
}

Result<RgbImage> resize_torch_nearest(const RgbImage& image, std::uint32_t width, std::uint32_t height) {
  if (image.empty() || width == 0 || height == 0) {
    return Error::of(ErrorKind::ImageDecode, "nearest resize requires non-zero source and target dimensions");
  }
  ZEMBREL_ASSIGN(RgbImage out, make_rgb_image(width, height));
  const float sx = static_cast<float>(image.width) / static_cast<float>(width);
  const float sy = static_cast<float>(image.height) / static_cast<float>(height);
  std::vector<std::uint32_t> src_x(width);
  for (std::uint32_t x = 0; x < width; ++x) {
    src_x[x] = std::min(saturate_u32(std::floor(sx * static_cast<float>(x))), image.width - 1);
  }
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::uint32_t src_y = std::min(saturate_u32(std::floor(sy * static_cast<float>(y))), image.height - 1);
    const std::uint8_t* in = image.row(src_y);
    std::uint8_t* dst = out.row(y);
    for (std::uint32_t x = 0; x < width; ++x) {
      const std::uint8_t* p = in + std::size_t{src_x[x]} * 3;
      dst[3 * x] = p[0];
      dst[3 * x + 1] = p[1];
      dst[3 * x + 2] = p[2];
    }
  }
  return out;
}

namespace {

// One axis of the bilinear sampler: the two clamped neighbours and the fraction
// taken from the unclamped position.
struct BilinearAxis {
  std::vector<std::uint32_t> lo;
  std::vector<std::uint32_t> hi;
  std::vector<float> frac;
};

BilinearAxis bilinear_axis(std::uint32_t src, std::uint32_t dst) {
  BilinearAxis axis;
  axis.lo.resize(dst);
  axis.hi.resize(dst);
  axis.frac.resize(dst);
  const float scale = static_cast<float>(src) / static_cast<float>(dst);
  const std::int64_t last = std::int64_t{src} - 1;
  for (std::uint32_t i = 0; i < dst; ++i) {
    const float f = (static_cast<float>(i) + 0.5f) * scale - 0.5f;
    const float floor_f = std::floor(f);
    const std::int64_t i0 = saturate_i64(floor_f);
    axis.lo[i] = static_cast<std::uint32_t>(std::clamp<std::int64_t>(i0, 0, last));
    axis.hi[i] = static_cast<std::uint32_t>(std::clamp<std::int64_t>(i0 + 1, 0, last));
    axis.frac[i] = f - floor_f;
  }
  return axis;
}

}  // namespace

Result<RgbImage> resize_cv2_bilinear(const RgbImage& image, std::uint32_t width, std::uint32_t height) {
  if (image.empty()) return Error::of(ErrorKind::ImageDecode, "bilinear resize requires a non-empty source image");
  ZEMBREL_ASSIGN(RgbImage out, make_rgb_image(width, height));
  if (out.empty()) return out;
  const BilinearAxis xs = bilinear_axis(image.width, width);
  const BilinearAxis ys = bilinear_axis(image.height, height);
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::uint8_t* row0 = image.row(ys.lo[y]);
    const std::uint8_t* row1 = image.row(ys.hi[y]);
    const float ay = ys.frac[y];
    std::uint8_t* dst = out.row(y);
    for (std::uint32_t x = 0; x < width; ++x) {
      const float ax = xs.frac[x];
      const std::size_t c0 = std::size_t{xs.lo[x]} * 3;
      const std::size_t c1 = std::size_t{xs.hi[x]} * 3;
      for (std::size_t c = 0; c < 3; ++c) {
        const float top = (1.0f - ax) * static_cast<float>(row0[c0 + c]) + ax * static_cast<float>(row0[c1 + c]);
        const float bottom = (1.0f - ax) * static_cast<float>(row1[c0 + c]) + ax * static_cast<float>(row1[c1 + c]);
        dst[3 * x + c] = round_to_u8((1.0f - ay) * top + ay * bottom);
      }
    }
  }
  return out;
}

Result<std::vector<float>> resize_triangle_antialiased(const RgbImage& image, std::uint32_t width,
                                                       std::uint32_t height) {
  if (image.empty()) {
    return Error::of(ErrorKind::ImageDecode, "antialiased resize requires a non-empty source image");
  }
  ZEMBREL_ASSIGN(std::vector<float> out, float_buffer(width, height));
  if (width == 0 || height == 0) return out;
  const AxisTaps rows = antialias_taps(image.height, height);
  AxisTaps cols = antialias_taps(image.width, width);
  cols.pad_to_uniform(image.width);
  // One running sum per channel: for each vertical tap, then each horizontal tap,
  // value x (vertical weight x horizontal weight).
  for (std::uint32_t y = 0; y < height; ++y) {
    float* acc = out.data() + std::size_t{y} * width * 3;
    for (std::uint32_t ty = 0; ty < rows.count[y]; ++ty) {
      accumulate_taps(image.row(rows.first[y] + ty), cols, rows.weights[rows.offset[y] + ty], acc);
    }
  }
  for (float& v : out) v = std::clamp(v, 0.0f, 255.0f);
  return out;
}

ImageSize min_max_side_dims(std::uint32_t width, std::uint32_t height, std::uint32_t min_side,
                            std::uint32_t max_side) noexcept {
  const std::uint64_t short_side = std::min(width, height);
  const std::uint64_t long_side = std::max(width, height);
  // Callers refuse empty images first; this only keeps the division defined.
  if (short_side == 0) return {1, 1};
  std::uint64_t new_short = min_side;
  std::uint64_t new_long = std::uint64_t{min_side} * long_side / short_side;
  if (new_long > max_side) {
    new_long = max_side;
    new_short = std::uint64_t{max_side} * short_side / long_side;
  }
  // Both are at most max(min_side, max_side) and so fit 32 bits.
  auto side = [](std::uint64_t v) { return static_cast<std::uint32_t>(std::max<std::uint64_t>(v, 1)); };
  if (width > height) return {side(new_long), side(new_short)};
  return {side(new_short), side(new_long)};
}

}  // namespace zembrel
