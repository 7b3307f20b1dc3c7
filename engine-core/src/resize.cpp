#include "zembrel/core/resize.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>

#include "pixel_math.h"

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

// Vertical pass: each output row accumulates its source rows tap by tap, in tap
// order. Blocks of a row keep their sums in registers across the taps; the inner
// loop runs along contiguous memory and vectorises.
void vertical_pass(const RgbImage& src, const AxisTaps& taps, std::vector<float>& out) {
  constexpr std::size_t kBlock = 32;
  const std::size_t row_len = src.row_bytes();
  for (std::size_t y = 0; y < taps.first.size(); ++y) {
    float* out_row = out.data() + y * row_len;
    const float* w = taps.weights.data() + taps.offset[y];
    const std::uint8_t* first = src.row(taps.first[y]);
    const std::uint32_t count = taps.count[y];
    std::size_t j0 = 0;
    for (; j0 + kBlock <= row_len; j0 += kBlock) {
      float acc[kBlock] = {};
      for (std::uint32_t t = 0; t < count; ++t) {
        const std::uint8_t* in = first + t * row_len + j0;
        const float wt = w[t];
        for (std::size_t j = 0; j < kBlock; ++j) acc[j] += static_cast<float>(in[j]) * wt;
      }
      std::copy(acc, acc + kBlock, out_row + j0);
    }
    for (std::size_t j = j0; j < row_len; ++j) {
      float acc = 0.0f;
      for (std::uint32_t t = 0; t < count; ++t) acc += static_cast<float>(first[t * row_len + j]) * w[t];
      out_row[j] = acc;
    }
  }
}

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

// Horizontal pass over rows of floats (the vertical pass' output) or of the 8-bit
// source itself when the height is unchanged, rounding into the 8-bit output.
template <class Sample>
void horizontal_pass(const Sample* in, std::uint32_t in_width, const AxisTaps& taps, RgbImage& out) {
  const std::size_t in_row_len = std::size_t{in_width} * 3;
  std::vector<float> acc(out.row_bytes());
  for (std::uint32_t y = 0; y < out.height; ++y) {
    std::fill(acc.begin(), acc.end(), 0.0f);
    accumulate_taps(in + y * in_row_len, taps, 1.0f, acc.data());
    std::uint8_t* dst = out.row(y);
    for (std::size_t j = 0; j < acc.size(); ++j) dst[j] = round_to_u8(acc[j]);
  }
}

void copy_rounded(const std::vector<float>& in, RgbImage& out) {
  for (std::size_t j = 0; j < out.pixels.size(); ++j) out.pixels[j] = round_to_u8(in[j]);
}

Result<std::vector<float>> float_buffer(std::uint32_t width, std::uint32_t height) {
  ZEMBREL_ASSIGN(std::size_t bytes, checked_pixel_buffer_bytes(width, height, 3, sizeof(float)));
  return std::vector<float>(bytes / sizeof(float));
}

}  // namespace

Result<RgbImage> resample(const RgbImage& image, std::uint32_t width, std::uint32_t height, ResampleFilter filter) {
  if (image.width == width && image.height == height) return image;
  ZEMBREL_ASSIGN(RgbImage out, make_rgb_image(width, height));
  if (image.empty() || out.empty()) return out;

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
  const AxisTaps rows = filter_taps(image.height, height, kernel, support);
  AxisTaps cols = filter_taps(image.width, width, kernel, support);

  // An axis whose taps are the identity is skipped: the pass would copy exactly.
  // Both cannot be, since the size differs.
  if (rows.identity()) {
    cols.pad_to_uniform(image.width);
    horizontal_pass(image.pixels.data(), image.width, cols, out);
    return out;
  }
  ZEMBREL_ASSIGN(std::vector<float> tmp, float_buffer(image.width, height));
  vertical_pass(image, rows, tmp);
  if (cols.identity()) {
    copy_rounded(tmp, out);
  } else {
    cols.pad_to_uniform(image.width);
    horizontal_pass(tmp.data(), image.width, cols, out);
  }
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
