/*
 * Paints time-based audio results over a spectrogram picture as heat maps, window lanes and range
 * overlays, and also builds that grey spectrogram from an audio file. Times become pixel columns
 * through one shared mapping, so the layers line up with each other. render_audio_layers first
 * averages overlapping segments into slots, then hands the layers to a sink in a fixed order, some
 * drawn on top of an earlier one. The spectrogram is built one frame at a time: frames are stored
 * as greys while the loudest value is tracked, and only the finishing step applies the floor and
 * the fill.
 */
#include "zembrel/core/viz_audio.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "pixel_math.h"
#include "zembrel/core/output_files.h"
#include "zembrel/core/preprocess_audio.h"
#include "zembrel/types/interrupt.h"

namespace zembrel::viz {
namespace {

using pixel_math::round_to_u8;
using pixel_math::saturate_u32;

constexpr std::uint8_t kOpaque = 255;

bool finite_positive(float value) noexcept { return std::isfinite(value) && value > 0.0f; }

// The start may be negative and the end may lie past the audio, because time_column clips both.
// The confidence need only be finite; values outside 0 to 1 pass.
bool usable(float start_s, float end_s, float confidence) noexcept {
  return std::isfinite(start_s) && std::isfinite(end_s) && end_s > start_s && std::isfinite(confidence);
}
bool usable(const AudioSegment& s) noexcept { return usable(s.start_time_s, s.end_time_s, s.confidence); }
bool usable(const AudioRange& r) noexcept { return usable(r.start_time_s, r.end_time_s, r.confidence); }

// clamp(round(t / d x width), 0, width), rounding half away from zero.
std::uint32_t time_column(float time_s, float duration_s, std::uint32_t width) noexcept {
  // The duration must be positive, which callers check first. At 2.5 s of 10 s and width 1000 this
  // gives 250. A time at or past the end gives width itself, one past the last column, which suits
  // half-open column ranges but not direct indexing.
  float rounded = std::round(time_s / duration_s * static_cast<float>(width));
  return std::min(saturate_u32(rounded), width);
}

// Heat maps and overlays truncate where the annotated-image renderer rounds.
std::uint8_t blend_truncate(float opacity, std::uint8_t colour, std::uint8_t old) noexcept {
  // With opacity 0.5, colour 255 over 0 mixes to 127.5 and is stored as 127.
  float mixed = opacity * static_cast<float>(colour) + (1.0f - opacity) * static_cast<float>(old);
  return static_cast<std::uint8_t>(std::min(saturate_u32(mixed), std::uint32_t{255}));
}

void blend_pixel(std::uint8_t* pixel, float opacity, Rgb colour) noexcept {
  pixel[0] = blend_truncate(opacity, colour.r, pixel[0]);
  pixel[1] = blend_truncate(opacity, colour.g, pixel[1]);
  pixel[2] = blend_truncate(opacity, colour.b, pixel[2]);
  pixel[3] = kOpaque;
}

void set_pixel(std::uint8_t* pixel, Rgb colour) noexcept {
  pixel[0] = colour.r;
  pixel[1] = colour.g;
  pixel[2] = colour.b;
  pixel[3] = kOpaque;
}

// Columns [x0, x1) of rows [y0, y1) blended with one colour.
void blend_block(RgbaImage& image, std::uint32_t x0, std::uint32_t x1, std::uint32_t y0, std::uint32_t y1,
                 float opacity, Rgb colour) noexcept {
  // Nothing is clipped here, so callers must pass bounds that already lie within the image.
  for (std::uint32_t y = y0; y < y1; ++y) {
    std::uint8_t* row = image.pixel(0, y);
    for (std::uint32_t x = x0; x < x1; ++x) blend_pixel(row + std::size_t{x} * 4, opacity, colour);
  }
}

bool valid_emphasis(const HeatmapEmphasis& emphasis) noexcept {
  if (const auto* pow = std::get_if<HeatmapEmphasis::Pow>(&emphasis.value)) return finite_positive(pow->exponent);
  const auto& sigmoid = std::get<HeatmapEmphasis::Sigmoid>(emphasis.value);
  return std::isfinite(sigmoid.midpoint) && finite_positive(sigmoid.steepness);
}

bool valid_heatmap_opts(const HeatmapOpts& opts) noexcept {
  // NaN fails these comparisons and is refused too. The order of alpha_min and alpha_max is not
  // covered; render_audio_heatmap tests it separately.
  return std::isfinite(opts.threshold) && opts.threshold >= 0.0f && opts.threshold <= 1.0f &&
         finite_positive(opts.alpha_gamma) && valid_emphasis(opts.emphasis);
}

// The columns start at 0 and only take maxima, so a fractional power gets no negative base. A
// sigmoid does not map 0 to 0: with midpoint 0.5 and steepness 4 an empty column becomes about
// 0.12, which is enough to be painted.
float emphasise(float value, const HeatmapEmphasis& emphasis) noexcept {
  if (const auto* pow = std::get_if<HeatmapEmphasis::Pow>(&emphasis.value)) return std::pow(value, pow->exponent);
  const auto& sigmoid = std::get<HeatmapEmphasis::Sigmoid>(emphasis.value);
  return 1.0f / (1.0f + std::exp(-(value - sigmoid.midpoint) * sigmoid.steepness));
}

// The strongest confidence over each column, from segments at or above the threshold.
std::vector<float> heatmap_columns(std::span<const AudioSegment> segments, float threshold, float duration_s,
                                   std::uint32_t width) {
  std::vector<float> columns(width, 0.0f);
  for (const AudioSegment& s : segments) {
    if (!usable(s) || !(s.confidence >= threshold)) continue;
    std::uint32_t x0 = time_column(s.start_time_s, duration_s, width);
    std::uint32_t x1 = time_column(s.end_time_s, duration_s, width);
    // Maxima make the result independent of segment order. A segment whose two ends round to the
    // same column leaves no mark.
    for (std::uint32_t x = x0; x < x1; ++x) columns[x] = std::max(columns[x], s.confidence);
  }
  return columns;
}

// Sums are formed left to right in single precision, one window at a time. Windows
// that start at column 0 are prefixes of one running sum; the others are summed
// eight neighbouring windows side by side, each lane in its own order.
void moving_mean_pass(std::span<const float> in, std::span<float> out, std::size_t radius) noexcept {
  // Each output is the mean of the inputs within radius on both sides, divided by the number that
  // exist. With radius 1, {3, 6, 9} becomes {4.5, 6, 7.5}. The two spans must not overlap, since
  // later windows still read earlier inputs.
  const std::size_t width = in.size();
  // From this column on, x - radius cannot wrap below zero. A radius of at least the width leaves
  // all the work to the first loop.
  const std::size_t first_unclipped = std::min(radius, width);
  float running = 0.0f;
  std::size_t summed = 0;
  for (std::size_t x = 0; x < first_unclipped; ++x) {
    // The right edge only moves forward, so each input joins the running sum once, and end is also
    // the window's length.
    std::size_t end = std::min(width, x + radius + 1);
    while (summed < end) running += in[summed++];
    out[x] = running / static_cast<float>(end);
  }
  constexpr std::size_t kLanes = 8;
  std::size_t x = first_unclipped;
  for (; x + kLanes <= width; x += kLanes) {
    // Lane j starts j inputs after lane 0, so its element k is base[k + j].
    const float* base = in.data() + (x - radius);
    std::array<std::size_t, kLanes> lengths;
    for (std::size_t j = 0; j < kLanes; ++j) lengths[j] = std::min(width, x + j + radius + 1) - (x + j - radius);
    std::array<float, kLanes> sums{};
    // Clipping at the right edge can only shorten later lanes, so the last lane has the shortest
    // window. With width 10, radius 2 and x = 2, lane 0 has 5 inputs and lane 7 has 3. The first 3
    // are added for all lanes together and the rest lane by lane, which keeps reads inside the
    // input.
    const std::size_t common = lengths[kLanes - 1];
    for (std::size_t k = 0; k < common; ++k)
      for (std::size_t j = 0; j < kLanes; ++j) sums[j] += base[k + j];
    for (std::size_t j = 0; j < kLanes; ++j) {
      for (std::size_t k = common; k < lengths[j]; ++k) sums[j] += base[k + j];
      out[x + j] = sums[j] / static_cast<float>(lengths[j]);
    }
  }
  // Fewer than eight columns remain. Each window is summed afresh in the same order as a lane, so
  // a column's value does not depend on which loop handled it.
  for (; x < width; ++x) {
    std::size_t end = std::min(width, x + radius + 1);
    float sum = 0.0f;
    for (std::size_t k = x - radius; k < end; ++k) sum += in[k];
    out[x] = sum / static_cast<float>(end - (x - radius));
  }
}

void smooth_columns(std::vector<float>& columns, const HeatmapOpts& opts) {
  if (opts.smoothing_passes == 0) return;
  // Without an explicit radius the window scales with the picture: 1000 columns give radius 20, a
  // window of 41. Below 50 columns the division gives 0 and smoothing is skipped.
  const std::size_t radius = opts.smoothing_radius ? *opts.smoothing_radius : columns.size() / 50;
  if (radius == 0) return;
  std::vector<float> next(columns.size());
  for (std::uint32_t pass = 0; pass < opts.smoothing_passes; ++pass) {
    moving_mean_pass(columns, next, radius);
    // The swap makes this pass's output the next pass's input, and leaves the final result in
    // columns.
    columns.swap(next);
  }
}

}  // namespace

// A power of 1 and a gamma of 1 leave confidence linear, so opacity rises straight from 0 to
// 200/255, about 0.78, at confidence 1.
HeatmapOpts segments_heatmap_opts() noexcept {
  HeatmapOpts opts;
  opts.emphasis.value = HeatmapEmphasis::Pow{1.0f};
  opts.smoothing_radius = 0;
  opts.smoothing_passes = 0;
  opts.alpha_gamma = 1.0f;
  opts.threshold = 0.0f;
  opts.alpha_min = 0;
  opts.alpha_max = 200;
  return opts;
}

HeatmapOpts smoothed_heatmap_opts() noexcept {
  HeatmapOpts opts = segments_heatmap_opts();
  // An unset radius lets smooth_columns derive it from the width. Setting it to 0 would switch
  // smoothing off despite the three passes.
  opts.smoothing_radius.reset();
  opts.smoothing_passes = 3;
  return opts;
}

// The lane count is passed on as given; render_window_lanes brings it into range.
WindowLaneOpts window_lane_opts(std::uint32_t lanes) noexcept {
  return WindowLaneOpts{lanes, 2, 2, 1, Rgb{0, 0, 0}};
}

RangeOverlayOpts range_overlay_opts() noexcept { return RangeOverlayOpts{2, 6, Rgb{0, 255, 255}, 220}; }

// Interpolates linearly between five stops spaced 0.25 apart. For 0.6 the segment is 2 and t is
// 0.4, which gives red 212, green 90 and blue 54.
Rgb inferno(float value) noexcept {
  static constexpr std::array<Rgb, 5> kStops = {
      Rgb{0, 0, 4}, Rgb{87, 16, 110}, Rgb{188, 55, 84}, Rgb{249, 142, 9}, Rgb{252, 255, 164},
  };
  // clamp would let NaN through and t would become NaN, so it is given the brightest stop here.
  if (std::isnan(value)) return kStops.back();
  const float v = std::clamp(value, 0.0f, 1.0f);
  // A value on a stop takes the segment below it.
  const std::size_t segment = v <= 0.25f ? 0 : v <= 0.5f ? 1 : v <= 0.75f ? 2 : 3;
  const float t = (v - 0.25f * static_cast<float>(segment)) / 0.25f;
  auto channel = [t](std::uint8_t from, std::uint8_t to) {
    const float a = static_cast<float>(from);
    return round_to_u8(a + (static_cast<float>(to) - a) * t);
  };
  const Rgb& lo = kStops[segment];
  const Rgb& hi = kStops[segment + 1];
  return Rgb{channel(lo.r, hi.r), channel(lo.g, hi.g), channel(lo.b, hi.b)};
}

std::vector<AudioSegment> segments_to_overlap_mean_slots(std::span<const AudioSegment> segments, float duration_s,
                                                         float slot_s) {
  if (segments.empty() || !finite_positive(duration_s) || !finite_positive(slot_s)) return {};
  const float n_float = std::ceil(duration_s / slot_s);
  // A tiny slot length could ask for an enormous number of slots, so the count is bounded before
  // the float is converted and the arrays are allocated.
  if (!std::isfinite(n_float) || n_float <= 0.0f || n_float > static_cast<float>(kMaxSlots)) return {};
  const std::uint32_t n = saturate_u32(n_float);
  std::vector<float> sums(n, 0.0f);
  std::vector<std::uint32_t> counts(n, 0);
  for (const AudioSegment& s : segments) {
    if (!usable(s)) continue;
    // Rounding the start down and the end up counts a partly covered slot in full: 3.9 to 4.1 s
    // with 4 s slots reaches both slot 0 and slot 1. A start past the last slot leaves the loop
    // empty.
    const std::uint32_t first = saturate_u32(std::floor(s.start_time_s / slot_s));
    const std::uint32_t end = std::min(saturate_u32(std::ceil(s.end_time_s / slot_s)), n);
    for (std::uint32_t i = first; i < end; ++i) {
      sums[i] += s.confidence;
      ++counts[i];
    }
  }
  std::vector<AudioSegment> slots;
  for (std::uint32_t i = 0; i < n; ++i) {
    // Uncovered slots are left out rather than reported with confidence 0, which also avoids
    // dividing by zero.
    if (counts[i] == 0) continue;
    AudioSegment slot;
    slot.start_time_s = static_cast<float>(i) * slot_s;
    slot.end_time_s = std::min(static_cast<float>(i + 1) * slot_s, duration_s);
    slot.confidence = sums[i] / static_cast<float>(counts[i]);
    slots.push_back(std::move(slot));
  }
  return slots;
}

// Works on a copy, and returns it unpainted when the duration or the options cannot be used.
RgbaImage render_audio_heatmap(const RgbaImage& image, std::span<const AudioSegment> segments,
                               const HeatmapOpts& opts, float duration_s) {
  RgbaImage out = image;
  if (out.empty() || !finite_positive(duration_s) || opts.alpha_min > opts.alpha_max) return out;
  if (!valid_heatmap_opts(opts)) return out;
  std::vector<float> columns = heatmap_columns(segments, opts.threshold, duration_s, out.width);
  // Emphasis comes before smoothing, so neighbouring columns average their emphasised values;
  // swapping the steps would change the result for any nonlinear emphasis.
  for (float& v : columns) v = emphasise(v, opts.emphasis);
  smooth_columns(columns, opts);

  // One opacity and colour per column, then every row painted from them.
  struct Paint {
    float opacity;
    Rgb colour;
  };
  std::vector<std::optional<Paint>> paints(out.width);
  // The earlier check that alpha_min does not exceed alpha_max keeps this difference from going
  // negative.
  const float alpha_span = static_cast<float>(opts.alpha_max - opts.alpha_min);
  for (std::uint32_t x = 0; x < out.width; ++x) {
    const float v = columns[x];
    // Faint columns stay untouched even when alpha_min is above 0. The negated comparison skips
    // NaN as well.
    if (!(v >= 0.01f)) continue;
    // With alpha 0 to 200 and gamma 1, a value of 0.5 gives 100 / 255, an opacity of about 0.39.
    const float alpha = (alpha_span * std::pow(v, opts.alpha_gamma) + static_cast<float>(opts.alpha_min)) / 255.0f;
    paints[x] = Paint{std::clamp(alpha, 0.0f, 1.0f), inferno(v)};
  }
  for (std::uint32_t y = 0; y < out.height; ++y) {
    std::uint8_t* row = out.pixel(0, y);
    for (std::uint32_t x = 0; x < out.width; ++x)
      if (paints[x]) blend_pixel(row + std::size_t{x} * 4, paints[x]->opacity, paints[x]->colour);
  }
  return out;
}

// Extends the picture downwards with a strip of lanes. A segment's lane is its index modulo the
// lane count, so segments should come in window order: with four lanes, segment 4 returns to lane
// 0, just as segment 0 ends if each window is four strides long.
RgbaImage render_window_lanes(const RgbaImage& image, std::span<const AudioSegment> segments,
                              const WindowLaneOpts& opts, float duration_s) {
  if (image.empty()) return image;
  const std::uint32_t lanes = std::clamp(opts.lanes, std::uint32_t{1}, kMaxWindowLanes);
  const std::uint64_t lane_pitch = std::uint64_t{opts.lane_height} + opts.lane_gap;
  // Gaps lie only between lanes. A margin of 2 and four lanes of height 2 with gaps of 1 need 2 +
  // 8 + 3 = 13 rows. The arithmetic is in 64 bits so that large options do not wrap before the
  // height is limited.
  const std::uint64_t strip = std::uint64_t{opts.margin} + std::uint64_t{lanes} * opts.lane_height +
                              std::uint64_t{lanes - 1} * opts.lane_gap;
  const std::uint32_t height = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(image.height + strip, std::numeric_limits<std::uint32_t>::max()));
  // Options beyond the fixed ones could ask for more rows than memory holds.
  if (strip > kMaxLaneStripRows && std::uint64_t{image.width} * height * 4 > kMaxLayerBytes) return image;

  RgbaImage out;
  out.width = image.width;
  out.height = height;
  out.pixels.resize(out.row_bytes() * height);
  // Both pictures have the same width and so the same row length, which lets one straight copy
  // fill the top rows.
  std::copy(image.pixels.begin(), image.pixels.end(), out.pixels.begin());
  // The added bytes start at zero, so setting every fourth one leaves opaque black. Gaps and
  // uncovered parts of lanes keep that colour; only the margin takes the background.
  for (std::size_t i = image.pixels.size() + 3; i < out.pixels.size(); i += 4) out.pixels[i] = kOpaque;
  const std::uint32_t margin_end = static_cast<std::uint32_t>(std::min<std::uint64_t>(image.height + opts.margin, height));
  for (std::uint32_t y = image.height; y < margin_end; ++y)
    for (std::uint32_t x = 0; x < out.width; ++x) set_pixel(out.pixel(0, y) + std::size_t{x} * 4, opts.background);

  // The strip is already in place here, so the output height does not depend on whether there are
  // segments to draw.
  if (segments.empty() || !finite_positive(duration_s)) return out;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const AudioSegment& s = segments[i];
    // A skipped segment still uses up its index, so those after it keep their lanes.
    if (!usable(s)) continue;
    const std::uint64_t top = std::uint64_t{image.height} + opts.margin + (i % lanes) * lane_pitch;
    // When the height was cut to the 32-bit maximum, lanes may lie wholly or partly below the
    // picture.
    if (top >= height) continue;
    const std::uint32_t bottom = static_cast<std::uint32_t>(std::min<std::uint64_t>(top + opts.lane_height, height));
    const Rgb colour = inferno(std::clamp(s.confidence, 0.0f, 1.0f));
    const std::uint32_t x0 = time_column(s.start_time_s, duration_s, out.width);
    const std::uint32_t x1 = time_column(s.end_time_s, duration_s, out.width);
    for (std::uint32_t y = static_cast<std::uint32_t>(top); y < bottom; ++y)
      for (std::uint32_t x = x0; x < x1; ++x) set_pixel(out.pixel(0, y) + std::size_t{x} * 4, colour);
  }
  return out;
}

// Marks both ends of each range with full-height lines and its span with a band along the bottom.
// Confidence weakens the band but not the lines. Ranges that overlap are blended over each other,
// so the colour builds up there.
RgbaImage render_range_overlay(const RgbaImage& image, std::span<const AudioRange> ranges,
                               const RangeOverlayOpts& opts, float duration_s) {
  RgbaImage out = image;
  if (out.empty() || ranges.empty() || !finite_positive(duration_s)) return out;
  const float alpha = static_cast<float>(opts.alpha) / 255.0f;
  const std::uint32_t band_rows = std::min(opts.band_height, out.height);
  // The line is centred on its column and covers 2 x half_line + 1 columns, so widths 2 and 3 both
  // draw three.
  const std::uint32_t half_line = opts.line_width / 2;
  auto draw_line = [&](std::uint32_t column) {
    // A range ending with the audio maps to width, so it is pulled back onto the last column.
    const std::uint32_t x = std::min(column, out.width - 1);
    const std::uint32_t x0 = x > half_line ? x - half_line : 0;
    const std::uint32_t x1 = static_cast<std::uint32_t>(std::min<std::uint64_t>(out.width, std::uint64_t{x} + half_line + 1));
    blend_block(out, x0, x1, 0, out.height, alpha, opts.color);
  };
  for (const AudioRange& r : ranges) {
    if (!usable(r)) continue;
    const std::uint32_t xs = time_column(r.start_time_s, duration_s, out.width);
    const std::uint32_t xe = time_column(r.end_time_s, duration_s, out.width);
    draw_line(xs);
    draw_line(xe);
    const std::uint32_t lo = std::min(xs, xe);
    const std::uint32_t hi = std::max(xs, xe);
    // A range that falls within one column gets its lines but no band.
    if (lo < hi && band_rows > 0) {
      // Confidence 0.5 with alpha 220 gives 0.5 x 0.863, about 0.43.
      const float opacity = std::clamp(std::clamp(r.confidence, 0.0f, 1.0f) * alpha, 0.0f, 1.0f);
      blend_block(out, lo, hi, out.height - band_rows, out.height, opacity, opts.color);
    }
  }
  return out;
}

// Gives the number of lanes that keeps overlapping windows apart: a 10 s window every 4 s gives
// 2.5, so 3 lanes. Windows no longer than the stride, and unusable values, need just one.
std::uint32_t window_lane_count(float window_s, float stride_s) noexcept {
  if (!finite_positive(window_s) || !finite_positive(stride_s)) return 1;
  const float n = std::ceil(window_s / stride_s);
  if (!std::isfinite(n) || !(n > 1.0f)) return 1;
  return std::min(saturate_u32(n), kMaxWindowLanes);
}

Result<void> render_audio_layers(const RgbaImage& spectrogram, std::span<const AudioSegment> segments,
                                 const std::optional<std::vector<AudioRange>>& ranges, const AudioLayerOpts& opts,
                                 float duration_s, AudioLayerSink& sink) {
  // Each layer is one picture drawn and handed on: Ctrl-C is looked for between them.
  const auto emit = [&sink](std::string_view name, const RgbaImage& image) -> Result<void> {
    ZEMBREL_TRY(interrupt::check());
    return sink.layer(name, image);
  };
  ZEMBREL_TRY(emit("01_spec", spectrogram));
  // Heat maps use these averaged slots, while the lanes below take the raw segments so that
  // overlapping windows stay separately visible.
  const std::vector<AudioSegment> slots = segments_to_overlap_mean_slots(segments, duration_s, opts.stride_s);
  const RgbaImage segments_layer = render_audio_heatmap(spectrogram, slots, segments_heatmap_opts(), duration_s);
  ZEMBREL_TRY(emit("02_segments", segments_layer));
  if (opts.show_windows) {
    const WindowLaneOpts lanes = window_lane_opts(window_lane_count(opts.window_s, opts.stride_s));
    ZEMBREL_TRY(emit("02_segments_windows", render_window_lanes(segments_layer, segments, lanes, duration_s)));
  }
  std::optional<RgbaImage> smoothed;
  if (opts.smooth) smoothed = render_audio_heatmap(spectrogram, slots, smoothed_heatmap_opts(), duration_s);
  // Both choices are named objects that outlive this reference, so no picture is copied. Without
  // smoothing, the segments picture is emitted a second time under the heat map's name.
  const RgbaImage& heatmap_layer = smoothed ? *smoothed : segments_layer;
  ZEMBREL_TRY(emit("03_heatmap", heatmap_layer));
  if (ranges)
    ZEMBREL_TRY(emit("04_full", render_range_overlay(heatmap_layer, *ranges, range_overlay_opts(), duration_s)));
  return Ok{};
}

std::vector<AudioLayer> render_audio_layers(const RgbaImage& spectrogram, std::span<const AudioSegment> segments,
                                            const std::optional<std::vector<AudioRange>>& ranges,
                                            const AudioLayerOpts& opts, float duration_s) {
  struct Collect final : AudioLayerSink {
    std::vector<AudioLayer> layers;
    Result<void> layer(std::string_view name, const RgbaImage& image) override {
      layers.push_back(AudioLayer{name, image});
      return Ok{};
    }
  } collect;
  // The collecting sink never fails, and only a call with an interruption scope is stopped.
  (void)render_audio_layers(spectrogram, segments, ranges, opts, duration_s, collect);
  // The explicit move is needed because a member of a local object is not moved implicitly on
  // return.
  return std::move(collect.layers);
}

// ---- The grey spectrogram picture ----

std::uint8_t mel_grey(float db, float top_db) noexcept {
  // The lower bound keeps the division defined when top_db is zero or negative. With top_db 80,
  // -80 dB and below give 0, 0 dB and above give 255, and -40 dB gives 0.5 to the power 0.7, times
  // 255, which is 157.
  const float range = std::max(top_db, 0.001f);
  const float v = std::clamp((db + range) / range, 0.0f, 1.0f);
  return round_to_u8(std::pow(v, 0.7f) * 255.0f);
}

Result<void> check_spectrogram_size(std::uint64_t n_frames, std::uint64_t n_mels) {
  // The sides are tested before the product, so the multiplication is only reached with bounded
  // values.
  if (n_frames <= kMaxSpectrogramWidth && n_mels <= kMaxSpectrogramHeight && n_frames * n_mels * 4 <= kMaxLayerBytes)
    return Ok{};
  std::string text = "spectrogram picture of ";
  text += std::to_string(n_frames) + "x" + std::to_string(n_mels);
  text += " pixels exceeds the limit of " + std::to_string(kMaxSpectrogramWidth) + " columns, ";
  text += std::to_string(kMaxSpectrogramHeight) + " rows and " + std::to_string(kMaxLayerBytes) + " bytes";
  return Error::of(ErrorKind::AudioPreprocess, text);
}

namespace {

// Floats in their numeric order as unsigned keys, and back.
std::uint32_t order_key(float value) noexcept {
  std::uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  // Negative floats have larger bit patterns the further they lie below zero, so inverting them
  // reverses their order, and setting the top bit puts positives above them. -1.0 (0xBF800000)
  // becomes 0x407FFFFF and 1.0 (0x3F800000) becomes 0xBF800000.
  return bits & 0x80000000u ? ~bits : bits | 0x80000000u;
}
float from_order_key(std::uint32_t key) noexcept {
  const std::uint32_t bits = key & 0x80000000u ? key & 0x7fffffffu : ~key;
  float value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

// The smallest decibel value whose grey is at least `level`.
float grey_threshold(std::uint8_t level, float top_db) noexcept {
  // Bisects over every float from minus to plus infinity, in at most 32 steps. It relies on
  // mel_grey not decreasing, and on plus infinity giving 255 so that an answer exists. Being exact
  // to the last bit, the threshold reproduces mel_grey's rounding.
  std::uint32_t lo = order_key(-std::numeric_limits<float>::infinity());
  std::uint32_t hi = order_key(std::numeric_limits<float>::infinity());
  while (lo < hi) {
    const std::uint32_t mid = lo + (hi - lo) / 2;
    if (mel_grey(from_order_key(mid), top_db) >= level) hi = mid;
    else lo = mid + 1;
  }
  return from_order_key(lo);
}

}  // namespace

Result<RgbaImage> render_mel_spectrogram(const std::filesystem::path& path, const AudioPreprocessConfig& config) {
  ZEMBREL_TRY(check_no_nul(path.native()));
  ZEMBREL_TRY(config.validate());
  ZEMBREL_ASSIGN(const LoadedAudio audio,
                 load_audio_at_sample_rate(AudioInput{AudioInput::Path{path}}, config.sample_rate));
  ZEMBREL_ASSIGN(const MelFilterbank bank, MelFilterbank::create(config));
  const std::size_t n_frames = stft_frame_count(audio.samples.size(), config.n_fft, config.hop_length);
  if (n_frames == 0) return Error::of(ErrorKind::AudioPreprocess, "Audio segment too short for STFT");
  // This must come before the builder, which allocates the whole picture at once.
  ZEMBREL_TRY(check_spectrogram_size(n_frames, config.n_mels));

  std::optional<MelPictureFill> fill;
  // A recording made at a lower rate holds nothing above half that rate, so the upper bands carry
  // no real signal after resampling.
  if (config.fill_highfreq && audio.original_sample_rate < config.sample_rate) {
    // The rank of 1 is a placeholder; the real one needs the number of kept values, known only
    // once the filled bands are counted.
    MelPictureFill plan{fill_highfreq_bands(bank.n_mels, audio.original_sample_rate, config), 1};
    const auto kept_bands = static_cast<std::size_t>(std::count(plan.filled.begin(), plan.filled.end(), false));
    plan.rank = fill_highfreq_rank(kept_bands * n_frames);
    fill = std::move(plan);
  }
  MelPictureBuilder builder(static_cast<std::uint32_t>(n_frames), config.n_mels, config.top_db, std::move(fill));
  std::vector<float> band_db(bank.n_mels);
  ZEMBREL_TRY(mel_power_frames(audio.samples, config, bank,
                               [&](std::size_t, std::size_t count, std::span<const float> values) {
                                 // Values are grouped by band with a fixed stride of
                                 // kMelBlockFrames, even when a block holds fewer frames, so count
                                 // must not be used as the stride.
                                 for (std::size_t l = 0; l < count; ++l) {
                                   for (std::size_t m = 0; m < bank.n_mels; ++m)
                                     band_db[m] = power_db(values[m * kMelBlockFrames + l]);
                                   builder.add_frame(band_db);
                                 }
                               }));
  return std::move(builder).finish();
}

// Computes the grey thresholds once for this top_db, so adding a frame needs only comparisons.
MelPictureBuilder::MelPictureBuilder(std::uint32_t n_frames, std::uint32_t n_mels, float top_db,
                                     std::optional<MelPictureFill> fill)
    : top_db_(top_db), fill_(fill), loudest_db_(-std::numeric_limits<float>::infinity()) {
  picture_.width = n_frames;
  picture_.height = n_mels;
  picture_.pixels.resize(picture_.row_bytes() * n_mels);
  grey_thresholds_[0] = -std::numeric_limits<float>::infinity();
  for (std::size_t level = 1; level < grey_thresholds_.size(); ++level)
    grey_thresholds_[level] = grey_threshold(static_cast<std::uint8_t>(level), top_db);
}

// Grey is monotonic in the decibel value, so the highest level whose threshold lies at
// or below a value is its mel_grey, found without a power per pixel and without
// branches (a NaN passes no test and stays at level 0).
std::uint8_t MelPictureBuilder::grey(float db) const noexcept {
  // The steps 128 down to 1 sum to 255, so the index stays in range. For -40 dB with top_db 80,
  // steps 128, 16, 8, 4 and 1 are taken, giving 157.
  std::size_t level = 0;
  for (std::size_t step = 128; step > 0; step /= 2) level += grey_thresholds_[level + step] <= db ? step : 0;
  return static_cast<std::uint8_t>(level);
}

void MelPictureBuilder::add_frame(std::span<const float> band_db) noexcept {
  // Frames beyond the declared width are dropped, and missing ones stay at grey 0.
  if (next_frame_ >= picture_.width) return;
  const std::size_t column = std::size_t{next_frame_++} * 4;
  const std::uint32_t bands = static_cast<std::uint32_t>(std::min<std::size_t>(band_db.size(), picture_.height));
  // Band 0 goes to the bottom row, so frequency rises upwards.
  for (std::uint32_t m = 0; m < bands; ++m) {
    if (band_db[m] > loudest_db_) loudest_db_ = band_db[m];
    // Grey only in the red byte until the floor is known.
    picture_.pixel(0, picture_.height - 1 - m)[column] = grey(band_db[m]);
  }
}

// Spreads the grey from the red byte to the other channels. Greys can be limited in place of
// decibels because mel_grey keeps their order.
void MelPictureBuilder::apply_floor_and_clamp(std::uint8_t low, std::uint8_t high) noexcept {
  for (std::size_t i = 0; i < picture_.pixels.size(); i += 4) {
    const std::uint8_t g = std::min(std::max(picture_.pixels[i], low), high);
    picture_.pixels[i] = picture_.pixels[i + 1] = picture_.pixels[i + 2] = g;
    picture_.pixels[i + 3] = kOpaque;
  }
}

// The caller must have made sure that fill_ holds a value. Bands beyond the end of the list count
// as kept.
bool MelPictureBuilder::band_filled(std::uint32_t band) const noexcept {
  return band < fill_->filled.size() && fill_->filled[band];
}

std::uint8_t MelPictureBuilder::kept_value_of_rank(std::uint64_t rank) const noexcept {
  // Counting greys finds the ranked value without sorting the pixels. The rank counts from 1: with
  // three pixels of 10 and two of 20, rank 4 gives 20.
  std::array<std::uint64_t, 256> histogram{};
  for (std::uint32_t m = 0; m < picture_.height; ++m) {
    if (band_filled(m)) continue;
    const std::uint8_t* row = picture_.pixel(0, picture_.height - 1 - m);
    for (std::uint32_t x = 0; x < picture_.width; ++x) ++histogram[row[std::size_t{x} * 4]];
  }
  std::uint64_t seen = 0;
  for (std::size_t g = 0; g < histogram.size(); ++g) {
    seen += histogram[g];
    if (seen >= rank) return static_cast<std::uint8_t>(g);
  }
  return 255;
}

RgbaImage MelPictureBuilder::finish() && {
  // Same float expression as the decibel floor: loudest minus top_db.
  const std::uint8_t floor_grey = mel_grey(loudest_db_ - top_db_, top_db_);
  std::uint32_t filled_bands = 0;
  for (std::uint32_t m = 0; fill_ && m < picture_.height; ++m) filled_bands += band_filled(m) ? 1 : 0;
  // With all bands filled there would be no kept value to take the fill grey from, so that case is
  // treated like no fill.
  if (filled_bands == 0 || filled_bands == picture_.height) {
    apply_floor_and_clamp(floor_grey, 255);
    return std::move(picture_);
  }
  // The limits must be applied before ranking, because the fill grey is picked from the limited
  // greys.
  apply_floor_and_clamp(std::max(floor_grey, mel_grey(-top_db_, top_db_)), mel_grey(20.0f, top_db_));
  const std::uint8_t fill_grey = kept_value_of_rank(fill_->rank);
  for (std::uint32_t m = 0; m < picture_.height; ++m) {
    if (!band_filled(m)) continue;
    std::uint8_t* row = picture_.pixel(0, picture_.height - 1 - m);
    // Only the three colour bytes are written; the alpha byte is already opaque.
    for (std::uint32_t x = 0; x < picture_.width; ++x) std::fill_n(row + std::size_t{x} * 4, 3, fill_grey);
  }
  return std::move(picture_);
}

}  // namespace zembrel::viz
