// The PCEN front end of time-frequency event models: an exact clip schedule in the source rate,
// polyphase resampling of each clip, a centred magnitude STFT over a band of bins, PCEN along
// time, per-frequency mean subtraction and a bilinear resize to the model's input size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "zembrel/core/fft.h"
#include "zembrel/types/manifest_preprocess.h"
#include "zembrel/types/result.h"
#include "zembrel/types/types.h"

namespace zembrel {

__extension__ typedef unsigned __int128 Uint128;

// A recording decoded to mono at its own rate, not resampled.
struct PcenSourceAudio {
  std::vector<float> samples;
  // The model's rate.
  std::uint32_t sample_rate = 0;
  std::uint32_t source_sample_rate = 0;
  float duration_s = 0.0f;
};

// The clip length in source samples, numerator / denominator.
struct ClipRatio {
  Uint128 numerator = 0;
  std::uint64_t denominator = 0;
};

// A half-open range of source sample indices.
struct SourceRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
};

// Row-major, one row per frequency (lowest first), one column per frame.
struct Spectrogram {
  std::vector<float> values;
  std::size_t rows = 0;
  std::size_t cols = 0;
};

// Polyphase filter sizes of one rate pair, as the resampler computes them.
struct PolyphaseGeometry {
  std::uint64_t up = 0;
  std::uint64_t down = 0;
  std::uint64_t numtaps = 0;
  std::uint64_t pre_pad = 0;
  std::uint64_t pre_remove = 0;
};

// The longest polyphase filter the resampler designs: a reduced rate ratio with a term above
// one million (a crafted rate) would otherwise ask for tens of billions of taps.
inline constexpr std::uint64_t kMaxPolyphaseTaps = 20'000'001;

// The filter of one rate pair, designed once, split into its polyphase branches.
class PolyphaseResampler {
 public:
  // AudioResample for a zero rate or a filter longer than kMaxPolyphaseTaps.
  static Result<PolyphaseResampler> create(std::uint32_t source_rate, std::uint32_t target_rate);

  std::uint32_t source_rate() const noexcept { return source_rate_; }
  std::uint32_t target_rate() const noexcept { return target_rate_; }
  const PolyphaseGeometry& geometry() const noexcept { return geometry_; }
  // ceil(n x up / down) samples; an empty input gives an empty output.
  Result<std::vector<float>> apply(std::span<const float> samples) const;

 private:
  struct Branch {
    std::size_t start = 0;
    std::size_t length = 0;
  };
  PolyphaseResampler(std::uint32_t source_rate, std::uint32_t target_rate, const PolyphaseGeometry& geometry,
                     std::vector<float> taps, std::vector<Branch> branches)
      : source_rate_(source_rate), target_rate_(target_rate), geometry_(geometry), taps_(std::move(taps)),
        branches_(std::move(branches)) {}

  std::uint32_t source_rate_;
  std::uint32_t target_rate_;
  PolyphaseGeometry geometry_;
  // Branch p holds taps p, p + up, p + 2 up, ... in reverse, the order in which increasing input
  // indices meet them.
  std::vector<float> taps_;
  std::vector<Branch> branches_;
};

class PcenFrontend {
 public:
  // `clip_samples` is the clip length at the model's rate.
  static Result<PcenFrontend> create(const PcenSpectrogramConfig& config, std::size_t clip_samples);

  const PcenSpectrogramConfig& config() const noexcept { return config_; }
  std::size_t clip_samples() const noexcept { return clip_samples_; }
  std::size_t crop_lo() const noexcept { return crop_lo_; }
  std::size_t crop_hi() const noexcept { return crop_hi_; }
  std::span<const float> window() const noexcept { return window_; }

  // Whether the buffers of one clip (samples, spectrogram, model input) stay within the audio
  // buffer cap; the error names the sizes of the first that does not.
  Result<void> check_clip_buffers() const;
  // Decodes to mono and refuses a recording longer than the model's maximum duration.
  Result<PcenSourceAudio> prepare_audio(const AudioInput& input, std::string_view model_id) const;

  Result<ClipRatio> source_clip_ratio(std::uint32_t source_rate) const;
  // The source index at which clip k begins: k x clip length in source samples, ties to even.
  Result<std::uint64_t> source_clip_boundary(std::uint64_t k, std::uint32_t source_rate) const;
  Result<SourceRange> source_clip_range(std::uint64_t k, std::uint32_t source_rate) const;
  // The clips that lie wholly inside `n_samples` source samples; an incomplete last clip is dropped.
  Result<std::uint64_t> complete_source_clip_count(std::uint64_t n_samples, std::uint32_t source_rate) const;
  Result<float> analyzed_source_duration_s(std::uint64_t clip_count, std::uint32_t source_rate,
                                           float decoded_duration_s) const;

  // One clip's source samples brought to exactly clip_samples() samples at the model's rate.
  Result<std::vector<float>> prepare_source_clip(std::span<const float> samples, std::uint32_t source_rate,
                                                 std::uint64_t k);
  // spec_height x model_time_frames values, row 0 the lowest frequency.
  Result<std::vector<float>> preprocess_clip(std::span<const float> clip);
  Result<Spectrogram> stft_crop(std::span<const float> clip);

 private:
  PcenFrontend(std::vector<float> window, const PcenSpectrogramConfig& config, RealFft fft, std::size_t clip_samples,
               std::size_t crop_lo, std::size_t crop_hi)
      : window_(std::move(window)), config_(config), fft_(std::move(fft)), clip_samples_(clip_samples),
        crop_lo_(crop_lo), crop_hi_(crop_hi) {}

  std::vector<float> window_;
  PcenSpectrogramConfig config_;
  RealFft fft_;
  std::size_t clip_samples_;
  std::size_t crop_lo_;
  std::size_t crop_hi_;
  // The filter of the last source rate seen, designed once per recording rather than per clip.
  std::optional<PolyphaseResampler> resampler_;
};

// A clip of `segment_duration_s` seconds in samples at `sample_rate`, rounded half away from zero.
std::size_t pcen_clip_samples(float segment_duration_s, std::uint32_t sample_rate);

// q / d rounded to the nearest integer, ties to the even one.
Uint128 round_rational_ties_even(Uint128 numerator, Uint128 denominator);

Result<std::vector<float>> apply_pcen(std::span<const float> values, std::size_t rows, std::size_t cols,
                                      const PcenSpectrogramConfig& config);
Result<std::vector<float>> spectral_mean_subtraction(std::span<const float> values, std::size_t rows,
                                                     std::size_t cols);
// Half-pixel centres without corner alignment.
Result<std::vector<float>> resize_bilinear_half_pixel(std::span<const float> values, std::size_t in_rows,
                                                      std::size_t in_cols, std::size_t out_rows, std::size_t out_cols);

// Polyphase resampling with a Kaiser (beta 5) low-pass and zero padding at both ends.
Result<std::vector<float>> scipy_resample_poly(std::span<const float> samples, std::uint32_t source_rate,
                                               std::uint32_t target_rate);
// The reduced rates and filter sizes; AudioResample for a zero rate or a filter longer than
// kMaxPolyphaseTaps.
Result<PolyphaseGeometry> polyphase_geometry(std::uint32_t source_rate, std::uint32_t target_rate);
// Kaiser-windowed (beta 5) low-pass taps summing to one; `cutoff` is a fraction of Nyquist.
std::vector<float> firwin_kaiser(std::size_t numtaps, double cutoff);

}  // namespace zembrel
