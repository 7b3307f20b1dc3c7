#include "zembrel/core/resize.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>

#include "pixel_math.h"
#include "resize_kernels.h"

namespace zembrel {
namespace {

using pixel_math::round_to_u8;
using pixel_math::saturate_i64;
using pixel_math::saturate_u32;
using resize_kernels::accumulate_taps;
using resize_kernels::AxisTaps;
using resize_kernels::RowKernels;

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

// Nearest source index of every output index: floor(i * src / dst), no half-pixel offset.
std::vector<std::uint32_t> nearest_axis(std::uint32_t src, std::uint32_t dst) {
  std::vector<std::uint32_t> index(dst);
  const float scale = static_cast<float>(src) / static_cast<float>(dst);
  for (std::uint32_t i = 0; i < dst; ++i) index[i] = std::min(saturate_u32(std::floor(scale * static_cast<float>(i))), src - 1);
  return index;
}

Result<std::vector<float>> float_buffer(std::uint32_t width, std::uint32_t height) {
  ZEMBREL_ASSIGN(std::size_t bytes, checked_pixel_buffer_bytes(width, height, 3, sizeof(float)));
  return std::vector<float>(bytes / sizeof(float));
}

}  // namespace

struct RowResampler::State {
  // Which passes run: an axis whose taps are the identity is skipped, as the pass
  // would copy exactly; both are when the size is unchanged.
  enum class Mode : std::uint8_t { Copy, Horizontal, Vertical, Both, Nearest, Bilinear };

  ImageSize source;
  ImageSize target;
  Mode mode = Mode::Copy;
  AxisTaps rows;
  AxisTaps cols;
  // The last source rows, row r in slot r % ring_rows: enough for any output row's taps.
  std::uint32_t ring_rows = 0;
  LargeBuffer<std::uint8_t> ring;
  std::vector<const std::uint8_t*> tap_rows;
  const RowKernels* kernels = nullptr;
  LargeBuffer<float> sums;
  LargeBuffer<float> acc;
  LargeBuffer<std::uint8_t> out_row;
  // The own samplers' axes.
  std::vector<std::uint32_t> nearest_x;
  std::vector<std::uint32_t> nearest_y;
  BilinearAxis bilinear_x;
  BilinearAxis bilinear_y;
  std::vector<float> bilinear_wx0;
  // The horizontal pass of the last two source rows it was asked for, and their indices.
  LargeBuffer<float> horizontal_values[2];
  std::uint32_t horizontal_row[2] = {UINT32_MAX, UINT32_MAX};
  std::size_t horizontal_next = 0;
  std::vector<std::size_t> bilinear_x0;
  std::vector<std::size_t> bilinear_x1;

  std::uint32_t pushed = 0;
  std::uint32_t next_out = 0;

  std::size_t src_row_len() const { return std::size_t{source.width} * 3; }
  std::uint32_t last_tap(std::uint32_t y) const { return rows.first[y] + rows.count[y] - 1; }

  // The horizontal pass over the 8-bit source itself, when the height is unchanged.
  void emit_horizontal(const std::uint8_t* row) {
    std::fill(acc.begin(), acc.end(), 0.0f);
    accumulate_taps(row, cols, 1.0f, acc.data());
    kernels->round_row(acc.data(), cols.first.size() * 3, out_row.data());
  }

  void emit_nearest(const std::uint8_t* in) {
    std::uint8_t* dst = out_row.data();
    for (std::uint32_t x = 0; x < target.width; ++x) {
      const std::uint8_t* p = in + std::size_t{nearest_x[x]} * 3;
      dst[3 * x] = p[0];
      dst[3 * x + 1] = p[1];
      dst[3 * x + 2] = p[2];
    }
  }

  // (1 - ax) x p0 + ax x p1 of every output column of source row r, kept for the next output
  // rows that read the same source row (upscaling reads each several times).
  const float* horizontal(std::uint32_t r, const std::uint8_t* row) {
    for (std::size_t slot = 0; slot < 2; ++slot)
      if (horizontal_row[slot] == r) return horizontal_values[slot].data();
    const std::size_t slot = horizontal_next;
    horizontal_next ^= 1;
    horizontal_row[slot] = r;
    float* values = horizontal_values[slot].data();
    for (std::uint32_t x = 0; x < target.width; ++x) {
      const float wx0 = bilinear_wx0[x];
      const float wx1 = bilinear_x.frac[x];
      const std::uint8_t* p0 = row + bilinear_x0[x];
      const std::uint8_t* p1 = row + bilinear_x1[x];
      for (std::size_t c = 0; c < 3; ++c)
        values[3 * x + c] = wx0 * static_cast<float>(p0[c]) + wx1 * static_cast<float>(p1[c]);
    }
    return values;
  }

  // value = (1 - ay) x ((1 - ax) x p00 + ax x p10) + ay x ((1 - ax) x p01 + ax x p11), in that
  // order; 1 - ax and the byte offsets are taken from tables made once.
  void emit_bilinear(std::uint32_t lo, const std::uint8_t* row0, std::uint32_t hi, const std::uint8_t* row1,
                     float ay) {
    const float* top = horizontal(lo, row0);
    const float* bottom = horizontal(hi, row1);
    const float wy0 = 1.0f - ay;
    float* values = acc.data();
    const std::size_t n = std::size_t{target.width} * 3;
    for (std::size_t j = 0; j < n; ++j) values[j] = wy0 * top[j] + ay * bottom[j];
    kernels->round_row(values, n, out_row.data());
  }

  Result<void> emit_vertical(const ResampledRowSink& sink) {
    const std::uint32_t y = next_out;
    const std::uint32_t count = rows.count[y];
    for (std::uint32_t t = 0; t < count; ++t) {
      tap_rows[t] = ring.data() + std::size_t{(rows.first[y] + t) % ring_rows} * src_row_len();
    }
    kernels->vertical_row(tap_rows.data(), rows.weights.data() + rows.offset[y], count, src_row_len(), sums.data());
    if (mode == Mode::Vertical) {
      kernels->round_row(sums.data(), src_row_len(), out_row.data());
    } else {
      kernels->horizontal_sums(sums.data(), cols, acc.data());
      kernels->round_row(acc.data(), cols.first.size() * 3, out_row.data());
    }
    ++next_out;
    return sink(y, out_row.data());
  }
};

RowResampler::RowResampler(std::unique_ptr<State> state) : state_(std::move(state)) {}
RowResampler::RowResampler(RowResampler&&) noexcept = default;
RowResampler& RowResampler::operator=(RowResampler&&) noexcept = default;
RowResampler::~RowResampler() = default;

Result<RowResampler> RowResampler::create(ImageSize source, ImageSize target, ResampleFilter filter,
                                          ResizeKernels kernels) {
  if (source.width == 0 || source.height == 0) {
    return Error::of(ErrorKind::ImageDecode, "resampling requires a non-empty source image");
  }
  // Both row buffers below are bounded by the pixel buffer limit like any image.
  ZEMBREL_TRY(checked_pixel_buffer_bytes(source.width, 1, 3, sizeof(float)));
  ZEMBREL_TRY(checked_pixel_buffer_bytes(target.width, 1, 3, sizeof(float)));
  auto state = std::make_unique<State>();
  state->source = source;
  state->target = target;
  state->kernels = &resize_kernels::row_kernels(kernels);
  RowResampler resampler(std::move(state));
  State& s = *resampler.state_;
  if (source == target || target.width == 0 || target.height == 0) return resampler;
  if (filter == ResampleFilter::Nearest || filter == ResampleFilter::Cv2Bilinear) {
    s.out_row.resize(std::size_t{target.width} * 3);
    if (filter == ResampleFilter::Nearest) {
      s.mode = State::Mode::Nearest;
      s.nearest_x = nearest_axis(source.width, target.width);
      s.nearest_y = nearest_axis(source.height, target.height);
      return resampler;
    }
    s.mode = State::Mode::Bilinear;
    s.bilinear_x = bilinear_axis(source.width, target.width);
    s.bilinear_y = bilinear_axis(source.height, target.height);
    s.bilinear_wx0.resize(target.width);
    s.bilinear_x0.resize(target.width);
    s.bilinear_x1.resize(target.width);
    for (std::uint32_t x = 0; x < target.width; ++x) {
      s.bilinear_wx0[x] = 1.0f - s.bilinear_x.frac[x];
      s.bilinear_x0[x] = std::size_t{s.bilinear_x.lo[x]} * 3;
      s.bilinear_x1[x] = std::size_t{s.bilinear_x.hi[x]} * 3;
    }
    s.acc.resize(std::size_t{target.width} * 3);
    for (LargeBuffer<float>& values : s.horizontal_values) values.resize(std::size_t{target.width} * 3);
    // An output row reads the row that completes it and at most the one before, kept only
    // when an output still waits for it.
    s.ring_rows = 1;
    ZEMBREL_ASSIGN(const std::size_t ring_bytes, checked_pixel_buffer_bytes(source.width, 1, 3, 1));
    s.ring.resize(ring_bytes);
    return resampler;
  }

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
    case ResampleFilter::Nearest:
    case ResampleFilter::Cv2Bilinear:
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
      s.emit_horizontal(row);
      ++s.next_out;
      return sink(r, s.out_row.data());
    case State::Mode::Nearest:
      // Source rows only move down, so every output row of this one is due now.
      while (s.next_out < s.target.height && s.nearest_y[s.next_out] == r) {
        s.emit_nearest(row);
        ZEMBREL_TRY(sink(s.next_out++, s.out_row.data()));
      }
      return Ok{};
    case State::Mode::Bilinear:
      // Rows only move down: a pending output's rows are this one and at most the one before.
      while (s.next_out < s.target.height && s.bilinear_y.hi[s.next_out] <= r) {
        const std::uint32_t y = s.next_out;
        const std::uint32_t lo = s.bilinear_y.lo[y];
        s.emit_bilinear(lo, lo == r ? row : s.ring.data(), r, row, s.bilinear_y.frac[y]);
        ZEMBREL_TRY(sink(s.next_out++, s.out_row.data()));
      }
      if (s.next_out < s.target.height && s.bilinear_y.lo[s.next_out] == r) {
        std::copy_n(row, s.src_row_len(), s.ring.data());
      }
      return Ok{};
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

Result<RgbImage> resample(const RgbView& image, std::uint32_t width, std::uint32_t height, ResampleFilter filter,
                          ResizeKernels kernels) {
  if (image.width == width && image.height == height) return copy_pixels(image);
  ZEMBREL_ASSIGN(RgbImage out, make_rgb_image(width, height));
  if (image.empty() || out.empty()) return out;
  ZEMBREL_ASSIGN(RowResampler resampler,
                 RowResampler::create({image.width, image.height}, {width, height}, filter, kernels));
  const ResampledRowSink sink = [&out](std::uint32_t y, const std::uint8_t* row) -> Result<void> {
    std::copy_n(row, out.row_bytes(), out.row(y));
    return Ok{};
  };
  for (std::uint32_t y = 0; y < image.height; ++y) ZEMBREL_TRY(resampler.push_row(image.row(y), sink));
  return out;
}

Result<RgbImage> resize_torch_nearest(const RgbView& image, std::uint32_t width, std::uint32_t height) {
  if (image.empty() || width == 0 || height == 0) {
    return Error::of(ErrorKind::ImageDecode, "nearest resize requires non-zero source and target dimensions");
  }
  return resample(image, width, height, ResampleFilter::Nearest);
}

Result<RgbImage> resize_cv2_bilinear(const RgbView& image, std::uint32_t width, std::uint32_t height) {
  if (image.empty()) return Error::of(ErrorKind::ImageDecode, "bilinear resize requires a non-empty source image");
  return resample(image, width, height, ResampleFilter::Cv2Bilinear);
}

Result<std::vector<float>> resize_triangle_antialiased(const RgbView& image, std::uint32_t width,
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
