// Pictures of a recording and its detections: the grey log-mel spectrogram, heat
// maps of the detected stretches, window lanes and the high-confidence ranges,
// as named 8-bit RGBA layers. Time t of a recording of duration d lies at
// column t / d x W of a picture W pixels wide.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "zembrel/core/mel_spectrogram.h"
#include "zembrel/core/rgba_image.h"
#include "zembrel/core/viz_text.h"
#include "zembrel/types/result.h"
#include "zembrel/types/types.h"

namespace zembrel::viz {

// ---- Options ----

struct AudioLayerOpts {
  float window_s = 0.0f;
  // Also the slot length of the heat maps.
  float stride_s = 0.0f;
  bool smooth = false;
  bool show_windows = false;
};

struct HeatmapPow {
  float exponent = 1.0f;
};
struct HeatmapSigmoid {
  float midpoint = 0.5f;
  float steepness = 1.0f;
};
// Pow: value^exponent; Sigmoid: 1 / (1 + e^(-(value - midpoint) x steepness)).
struct HeatmapEmphasis {
  using Pow = HeatmapPow;
  using Sigmoid = HeatmapSigmoid;
  std::variant<Pow, Sigmoid> value;
};

struct HeatmapOpts {
  HeatmapEmphasis emphasis;
  // Half-width of the moving mean; absent means width / 50.
  std::optional<std::uint32_t> smoothing_radius;
  std::uint32_t smoothing_passes = 0;
  float alpha_gamma = 1.0f;
  float threshold = 0.0f;
  std::uint8_t alpha_min = 0;
  std::uint8_t alpha_max = 200;
};

struct WindowLaneOpts {
  // 0 is taken as 1, more than kMaxWindowLanes as kMaxWindowLanes.
  std::uint32_t lanes = 1;
  std::uint32_t lane_height = 2;
  std::uint32_t lane_gap = 2;
  std::uint32_t margin = 1;
  Rgb background;
};

struct RangeOverlayOpts {
  // A line spans line_width / 2 pixels on each side of its column.
  std::uint32_t line_width = 2;
  std::uint32_t band_height = 6;
  Rgb color{0, 255, 255};
  std::uint8_t alpha = 220;
};

inline constexpr std::uint32_t kMaxWindowLanes = 128;
// The tallest strip the fixed lane settings add: margin 1, lanes of 2 rows, gaps of 2.
inline constexpr std::uint32_t kMaxLaneStripRows = 1 + kMaxWindowLanes * 2 + (kMaxWindowLanes - 1) * 2;
// The fixed layer settings.
HeatmapOpts segments_heatmap_opts() noexcept;
HeatmapOpts smoothed_heatmap_opts() noexcept;
WindowLaneOpts window_lane_opts(std::uint32_t lanes) noexcept;
RangeOverlayOpts range_overlay_opts() noexcept;

// ---- Painters: pure, never failing; invalid inputs give an unchanged copy ----

// Five stops of the inferno colour map, interpolated; NaN gives the last stop.
Rgb inferno(float value) noexcept;

// One segment per non-empty slot of slot_s seconds, its confidence the mean of
// the segments covering the slot; at most kMaxSlots slots.
inline constexpr std::uint32_t kMaxSlots = 1'000'000;
std::vector<AudioSegment> segments_to_overlap_mean_slots(std::span<const AudioSegment> segments, float duration_s,
                                                         float slot_s);

RgbaImage render_audio_heatmap(const RgbaImage& image, std::span<const AudioSegment> segments,
                               const HeatmapOpts& opts, float duration_s);
// Adds a strip of lanes below the picture, one bar per segment.
RgbaImage render_window_lanes(const RgbaImage& image, std::span<const AudioSegment> segments,
                              const WindowLaneOpts& opts, float duration_s);
RgbaImage render_range_overlay(const RgbaImage& image, std::span<const AudioRange> ranges,
                               const RangeOverlayOpts& opts, float duration_s);

// ceil(window / stride) capped at kMaxWindowLanes; 1 when either is unusable.
std::uint32_t window_lane_count(float window_s, float stride_s) noexcept;

// ---- Layers ----

// Receives each layer once, in order; an error stops the assembly and is returned. A layer
// identical to the one before it by construction ("03_heatmap" without smoothing) is handed
// over as the same object.
class AudioLayerSink {
 public:
  virtual ~AudioLayerSink() = default;
  virtual Result<void> layer(std::string_view name, const RgbaImage& image) = 0;
};

// "01_spec", "02_segments", ["02_segments_windows"], "03_heatmap", ["04_full"]:
// the windows layer with opts.show_windows, the last when ranges are given (even
// none). Each layer is handed over as soon as it is drawn, so at most three
// pictures exist at a time.
Result<void> render_audio_layers(const RgbaImage& spectrogram, std::span<const AudioSegment> segments,
                                 const std::optional<std::vector<AudioRange>>& ranges, const AudioLayerOpts& opts,
                                 float duration_s, AudioLayerSink& sink);

struct AudioLayer {
  std::string_view name;
  RgbaImage image;
};
std::vector<AudioLayer> render_audio_layers(const RgbaImage& spectrogram, std::span<const AudioSegment> segments,
                                            const std::optional<std::vector<AudioRange>>& ranges,
                                            const AudioLayerOpts& opts, float duration_s);

// ---- The grey spectrogram picture ----

// The recording at the configuration's rate drawn as its log-mel spectrogram: one column
// per frame, one row per band, low bands at the bottom, computed frame by frame. Errors
// are those of the configuration, the audio loading and the filterbank, "Audio segment
// too short for STFT" without a frame, and check_spectrogram_size's; a path holding a NUL
// byte is refused before anything is opened.
Result<RgbaImage> render_mel_spectrogram(const std::filesystem::path& path, const AudioPreprocessConfig& config);

// round(v^0.7 x 255) of v = clamp((db + D) / D, 0, 1), D = max(top_db, 0.001).
std::uint8_t mel_grey(float db, float top_db) noexcept;

// The largest picture drawn: libpng's default limits refuse wider PNGs, and its
// RGBA bytes stay within 1 GiB (the window lanes add at most kMaxLaneStripRows).
inline constexpr std::uint32_t kMaxSpectrogramWidth = 1'000'000;
inline constexpr std::uint32_t kMaxSpectrogramHeight = 2048;
inline constexpr std::uint64_t kMaxLayerBytes = std::uint64_t{1} << 30;
// AudioPreprocess when a picture of that size would pass a bound above.
Result<void> check_spectrogram_size(std::uint64_t n_frames, std::uint64_t n_mels);

// The high-frequency fill in picture terms: the bands marked filled take the
// rank-th smallest (from 1) of the other bands' values, then every value is
// clamped to [-top_db, 20]. With no band, or every band, marked nothing changes.
struct MelPictureFill {
  std::vector<bool> filled;
  std::uint64_t rank = 1;
};

// Builds the grey picture one frame of band decibels (before the top_db floor)
// at a time, so no spectrogram is held: the floor and the fill depend on values of
// the whole recording, but grey is monotonic, so floor, fill and clamp are applied
// to the grey values once every frame is in (grey(max(x, floor)) =
// max(grey(x), grey(floor)), and the rank-th smallest grey is the grey of the
// rank-th smallest value).
class MelPictureBuilder {
 public:
  // n_frames x n_mels must have passed check_spectrogram_size.
  MelPictureBuilder(std::uint32_t n_frames, std::uint32_t n_mels, float top_db, std::optional<MelPictureFill> fill);

  // Band 0 (the lowest) first; n_frames calls before finish().
  void add_frame(std::span<const float> band_db) noexcept;
  // Band m at row n_mels - 1 - m.
  RgbaImage finish() &&;

 private:
  std::uint8_t grey(float db) const noexcept;
  void apply_floor_and_clamp(std::uint8_t low, std::uint8_t high) noexcept;
  bool band_filled(std::uint32_t band) const noexcept;
  std::uint8_t kept_value_of_rank(std::uint64_t rank) const noexcept;

  RgbaImage picture_;
  float top_db_;
  std::optional<MelPictureFill> fill_;
  std::uint32_t next_frame_ = 0;
  float loudest_db_;
  // grey_thresholds_[g]: the smallest decibel value of grey level g (level 0 from -inf).
  std::array<float, 256> grey_thresholds_;
};

}  // namespace zembrel::viz
