/*
 * Turns recorded audio into fixed-size matrices: a clip goes through a centred short-time Fourier
 * transform, per-channel energy normalisation, row-mean subtraction and a bilinear resize.
 * PcenFrontend::create checks the settings against one clip length, and the later steps rely on
 * that length. For long audio, the boundary functions cut the source into adjoining ranges at its
 * own rate, prepare_source_clip brings one range to the model's rate and exact length, and
 * preprocess_clip takes it from there. Matrices are row-major, one row per frequency and one
 * column per time step. prepare_source_clip may replace the resampler kept in the object, so calls
 * to it on one frontend must not overlap.
 */
#include "zembrel/core/preprocess_pcen.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <string>

#include "pixel_math.h"
#include "reflect_index.h"
#include "spectrum_magnitude.h"
#include "zembrel/core/audio_buffers.h"
#include "zembrel/core/preprocess_audio.h"
#include "zembrel/types/interrupt.h"
#include "zembrel/types/text.h"

// ZEMBREL_HAVE_LIBMVEC is set by the build on x86-64 where glibc's vector maths library links.
#if defined(__x86_64__) && defined(ZEMBREL_HAVE_LIBMVEC)
#define ZEMBREL_PCEN_VECTOR 1
#include <immintrin.h>

// glibc's vector maths (libmvec): the double-precision functions four (AVX2) or two (SSE2) lanes
// at a time, within a few units in the last place of the scalar ones. The four-lane ones take
// their vectors in AVX registers, which clang only passes where the declaration says so.
extern "C" {
__attribute__((target("avx2"))) __m256d _ZGVdN4v_exp(__m256d);
__attribute__((target("avx2"))) __m256d _ZGVdN4v_log1p(__m256d);
__attribute__((target("avx2"))) __m256d _ZGVdN4v_expm1(__m256d);
__m128d _ZGVbN2v_exp(__m128d);
__m128d _ZGVbN2v_log1p(__m128d);
__m128d _ZGVbN2v_expm1(__m128d);
}
#endif

namespace zembrel {
namespace {

using pixel_math::saturate_u64;

// Transforms of a clip between two looks for Ctrl-C.
constexpr std::size_t kFramesBetweenChecks = 64;

Error pcen_error(const std::string& text) { return Error::of(ErrorKind::AudioPreprocess, text); }

std::string u64_text(std::uint64_t value) { return std::to_string(value); }

// The STFT bin of a frequency, counted against n_fft / 2 + 1 bins; the DC bin is refused.
Result<std::size_t> positive_bin(float hz, std::uint32_t sample_rate, std::size_t n_bins) {
  // Scales by the number of bins, not by n_fft / 2. With n_fft 512 there are 257 bins, so 1000 Hz
  // at 32000 Hz gives 16.06 and bin 16, while 16000 Hz gives 257, one past the last bin, which
  // suits an exclusive upper bound.
  const double bin =
      std::floor(static_cast<double>(hz) * 2.0 / static_cast<double>(sample_rate) * static_cast<double>(n_bins));
  // A sample rate of zero makes the quotient infinite or NaN, and isfinite turns both away here.
  if (!(std::isfinite(bin) && bin >= 1.0))
    return pcen_error("frequency " + float_text(hz) + " Hz does not map to a valid positive STFT bin");
  return saturate_u64(bin);
}

// Periodic Hann window in single precision, with the 32-bit value of 2 pi.
std::vector<float> periodic_hann(std::size_t n) {
  std::vector<float> window(n);
  const float length = static_cast<float>(n);
  // Dividing by n instead of n - 1 makes the window periodic: n = 4 gives 0, 0.5, 1, 0.5, without
  // the closing zero. The float operations and their order decide the last bits of each weight.
  for (std::size_t i = 0; i < n; ++i) window[i] = 0.5f - 0.5f * std::cos(static_cast<float>(i) * 6.2831855f / length);
  return window;
}

// `name` has rows x cols finite values.
Result<void> check_matrix(std::span<const float> values, std::size_t rows, std::size_t cols, std::string_view name) {
  std::size_t product = 0;
  // The overflow test comes before the size comparison, because a wrapped product could equal the
  // size by chance. After this check callers may index row * cols + col and divide by cols.
  if (rows == 0 || cols == 0 || __builtin_mul_overflow(rows, cols, &product) || product != values.size())
    return pcen_error(std::string(name) + " has " + u64_text(values.size()) + " values, expected " + u64_text(rows) +
                      " × " + u64_text(cols));
  for (float value : values)
    if (!std::isfinite(value)) return pcen_error(std::string(name) + " contains non-finite values");
  return Ok{};
}

// Source index and blend weight of each output position of one axis, half-pixel centres.
struct AxisTap {
  // Two neighbouring inputs, equal at the far edge, where no further sample exists.
  std::size_t lo = 0;
  std::size_t hi = 0;
  // Share of hi in the blend; lo gets 1 - weight.
  float weight = 0.0f;
};

// Both sizes must be at least 1; resize_bilinear_half_pixel checks that first. Shrinking still
// blends just two neighbours and does not average over the wider span.
std::vector<AxisTap> bilinear_axis(std::size_t in_size, std::size_t out_size) {
  const float scale = static_cast<float>(in_size) / static_cast<float>(out_size);
  const float last = static_cast<float>(in_size - 1);
  std::vector<AxisTap> taps(out_size);
  for (std::size_t i = 0; i < out_size; ++i) {
    // From 4 inputs to 2 outputs the positions are 0.5 and 2.5, halfway between inputs 0 and 1 and
    // between 2 and 3. From 2 to 4 the first is -0.25 and the last 1.25, which the clamp moves to
    // 0 and 1.
    const float position = std::clamp(scale * (static_cast<float>(i) + 0.5f) - 0.5f, 0.0f, last);
    // Above 2^24 the float form of in_size - 1 can round up, so the index is limited again in
    // integers.
    const std::size_t lo = std::min<std::size_t>(saturate_u64(std::floor(position)), in_size - 1);
    taps[i] = {lo, std::min(lo + 1, in_size - 1), position - static_cast<float>(lo)};
  }
  return taps;
}

// Filled once per apply_pcen call, which spares the row loops a log and a pow per value. The
// derived fields have to agree with the plain ones, and the initialiser in apply_pcen depends on
// this field order.
struct PcenConstants {
  double neg_alpha;
  double delta;
  double r;
  double eps;
  // ln(eps), added to log1p(M / eps) to give ln(eps + M).
  double log_eps;
  // delta^r, the factor that turns expm1 back into (u + delta)^r - delta^r.
  double delta_r;
};

// Values per lane of the widest vector path.
constexpr std::size_t kPcenLanes = 4;

using PcenValuesFn = void (*)(const double*, const double*, double*, std::size_t, const PcenConstants&);

#if defined(ZEMBREL_PCEN_VECTOR)
// y = delta^r expm1(r log1p(x exp(-alpha (ln eps + log1p(M / eps))) / delta)); n a multiple of 4.
__attribute__((target("avx2"))) void pcen_values_avx2(const double* x, const double* smooth, double* y, std::size_t n,
                                                      const PcenConstants& k) {
  const __m256d eps = _mm256_set1_pd(k.eps), neg_alpha = _mm256_set1_pd(k.neg_alpha);
  const __m256d log_eps = _mm256_set1_pd(k.log_eps), delta = _mm256_set1_pd(k.delta);
  const __m256d r = _mm256_set1_pd(k.r), delta_r = _mm256_set1_pd(k.delta_r);
  for (std::size_t i = 0; i < n; i += 4) {
    // Unaligned loads and stores are used because a vector of doubles does not promise 32-byte
    // alignment.
    const __m256d level = _ZGVdN4v_log1p(_mm256_div_pd(_mm256_loadu_pd(smooth + i), eps));
    // The sum is ln(eps + M), so the exponential is (eps + M)^-alpha without a call to pow.
    const __m256d gain = _ZGVdN4v_exp(_mm256_mul_pd(neg_alpha, _mm256_add_pd(log_eps, level)));
    const __m256d lifted = _ZGVdN4v_log1p(_mm256_div_pd(_mm256_mul_pd(_mm256_loadu_pd(x + i), gain), delta));
    _mm256_storeu_pd(y + i, _mm256_mul_pd(delta_r, _ZGVdN4v_expm1(_mm256_mul_pd(r, lifted))));
  }
}

// Two values at a time, for an even n; the padding to a multiple of four in apply_pcen covers
// that. SSE2 belongs to every x86-64 processor, so no target attribute is needed.
void pcen_values_sse2(const double* x, const double* smooth, double* y, std::size_t n, const PcenConstants& k) {
  const __m128d eps = _mm_set1_pd(k.eps), neg_alpha = _mm_set1_pd(k.neg_alpha);
  const __m128d log_eps = _mm_set1_pd(k.log_eps), delta = _mm_set1_pd(k.delta);
  const __m128d r = _mm_set1_pd(k.r), delta_r = _mm_set1_pd(k.delta_r);
  for (std::size_t i = 0; i < n; i += 2) {
    const __m128d level = _ZGVbN2v_log1p(_mm_div_pd(_mm_loadu_pd(smooth + i), eps));
    const __m128d gain = _ZGVbN2v_exp(_mm_mul_pd(neg_alpha, _mm_add_pd(log_eps, level)));
    const __m128d lifted = _ZGVbN2v_log1p(_mm_div_pd(_mm_mul_pd(_mm_loadu_pd(x + i), gain), delta));
    _mm_storeu_pd(y + i, _mm_mul_pd(delta_r, _ZGVbN2v_expm1(_mm_mul_pd(r, lifted))));
  }
}

// Asked at run time, since AVX2 instructions fault on a processor that lacks them, and the rest of
// the program is not built to require them.
PcenValuesFn pick_pcen_values() { return __builtin_cpu_supports("avx2") ? pcen_values_avx2 : pcen_values_sse2; }
#else
// The same formula one value at a time, where the vector library is not available.
void pcen_values_scalar(const double* x, const double* smooth, double* y, std::size_t n, const PcenConstants& k) {
  // With eps, alpha, delta and M all 1, r = 0.5 and x = 2: level is ln 2, gain 0.5, lifted ln 2
  // and y = sqrt(2) - 1, about 0.414, the same as (2 / 2 + 1)^0.5 - 1.
  for (std::size_t i = 0; i < n; ++i) {
    const double level = std::log1p(smooth[i] / k.eps);
    const double gain = std::exp(k.neg_alpha * (k.log_eps + level));
    const double lifted = std::log1p(x[i] * gain / k.delta);
    y[i] = k.delta_r * std::expm1(k.r * lifted);
  }
}

PcenValuesFn pick_pcen_values() { return pcen_values_scalar; }
#endif

}  // namespace

// Halves round away from zero: 0.5 s at 11025 Hz is 5512.5 and gives 5513 samples.
std::size_t pcen_clip_samples(float segment_duration_s, std::uint32_t sample_rate) {
  return saturate_u64(std::round(static_cast<double>(segment_duration_s) * static_cast<double>(sample_rate)));
}

Uint128 round_rational_ties_even(Uint128 numerator, Uint128 denominator) {
  Uint128 quotient = numerator / denominator;
  const Uint128 remainder = numerator % denominator;
  // Comparing the remainder with what is left to the next multiple avoids doubling it, which could
  // overflow. 5 / 2 ties at an even quotient and stays 2; 7 / 2 ties at 3 and goes up to 4. The
  // denominator must not be zero.
  const Uint128 rest = denominator - remainder;
  if (remainder > rest || (remainder == rest && (quotient & 1) != 0)) ++quotient;
  return quotient;
}

Result<PcenFrontend> PcenFrontend::create(const PcenSpectrogramConfig& config, std::size_t clip_samples) {
  if (clip_samples < config.n_fft)
    return pcen_error("PCEN clip has " + u64_text(clip_samples) + " samples, fewer than n_fft " +
                      u64_text(config.n_fft));
  const std::size_t n_bins = config.n_fft / 2 + 1;
  ZEMBREL_ASSIGN(const std::size_t crop_lo, positive_bin(config.fmin, config.sample_rate, n_bins));
  ZEMBREL_ASSIGN(const std::size_t crop_hi, positive_bin(config.fmax, config.sample_rate, n_bins));
  // The upper bound is exclusive, so it may equal n_bins, and the strict comparison leaves at
  // least one row.
  if (!(crop_lo < crop_hi && crop_hi <= n_bins))
    return pcen_error("invalid PCEN frequency crop [" + u64_text(crop_lo) + "," + u64_text(crop_hi) + ") for n_fft " +
                      u64_text(config.n_fft));
  // One frame is centred on sample 0 and one on each further hop inside the clip: 1000 samples
  // with a hop of 300 give 4 frames, at 0, 300, 600 and 900. stft_crop and check_clip_buffers
  // repeat this formula and must change with it.
  const std::size_t stft_frames = clip_samples / config.hop_length + 1;
  // The product is rounded to float before it is widened, which can decide the whole number: a
  // factor of 0.7 times 10 frames is exactly 7 in float but 6.9999999 if multiplied in double.
  const std::uint64_t model_frames =
      saturate_u64(static_cast<double>(config.resize_factor * static_cast<float>(stft_frames)));
  // preprocess_clip resizes to model_time_frames whatever the frame count is, so settings that
  // disagree have to be caught here.
  if (model_frames != config.model_time_frames)
    return pcen_error("PCEN fixed clip produces " + u64_text(model_frames) + " model frames, expected " +
                      u64_text(config.model_time_frames));
  std::vector<float> window = periodic_hann(config.n_fft);
  auto fft = RealFft::create(config.n_fft);
  if (!fft) return pcen_error("PCEN real FFT failed: " + fft.error().message());
  return PcenFrontend(std::move(window), config, std::move(*fft), clip_samples, crop_lo, crop_hi);
}

namespace {

// The header check and the check after decoding share this float quotient, so both measure against
// the limit in the same way.
float mono_duration_s(std::uint64_t frames, std::uint32_t rate) {
  return static_cast<float>(frames) / static_cast<float>(rate);
}

Result<DecodedAudio> decode_within_limit(const AudioInput& input, std::string_view model_id, float max_duration_s) {
  const auto* file = std::get_if<AudioInput::Path>(&input.form);
  // Input that is not a path has no header check here; prepare_audio measures it once it is
  // decoded.
  if (file == nullptr) return decode_audio_input(input);
  ZEMBREL_ASSIGN(WavReader reader, WavReader::open(file->path));
  // A file the decoder would read whole is refused by its header's length, before any sample
  // is decoded; every other file fails in decoding as before.
  const WavFormat& format = reader.format();
  if (reader.check_data().ok() && format.sample_rate > 0) {
    // samples_left counts the values of all channels, so 88200 of them in stereo at 44100 Hz last
    // one second.
    const float duration_s = mono_duration_s(reader.samples_left() / format.channels, format.sample_rate);
    if (duration_s > max_duration_s) return Error::audio_too_long(model_id, duration_s, max_duration_s);
  }
  return decode_wav_mono(reader);
}

}  // namespace

Result<void> PcenFrontend::check_clip_buffers() const {
  constexpr ErrorKind kind = ErrorKind::AudioPreprocess;
  ZEMBREL_TRY(checked_audio_values(1, clip_samples_, "a PCEN clip", kind));
  // Same rows and frames as stft_crop allocates, so an oversized clip setup is reported before
  // that work begins.
  const std::size_t frames = clip_samples_ / config_.hop_length + 1;
  ZEMBREL_TRY(checked_audio_values(crop_hi_ - crop_lo_, frames, "a PCEN spectrogram", kind));
  ZEMBREL_TRY(checked_audio_values(config_.spec_height, config_.model_time_frames, "a PCEN model input", kind));
  return Ok{};
}

Result<PcenSourceAudio> PcenFrontend::prepare_audio(const AudioInput& input, std::string_view model_id) const {
  ZEMBREL_ASSIGN(DecodedAudio decoded, decode_within_limit(input, model_id, config_.max_input_duration_s));
  const float duration_s = mono_duration_s(decoded.samples.size(), decoded.sample_rate);
  // Catches what the header check let through, now by the number of samples really decoded.
  if (duration_s > config_.max_input_duration_s)
    return Error::audio_too_long(model_id, duration_s, config_.max_input_duration_s);
  // The samples stay at the source's rate; resampling waits until prepare_source_clip handles one
  // range.
  return PcenSourceAudio{std::move(decoded.samples), config_.sample_rate, decoded.sample_rate, duration_s};
}

Result<ClipRatio> PcenFrontend::source_clip_ratio(std::uint32_t source_rate) const {
  const std::uint32_t model_rate = config_.sample_rate;
  if (source_rate == 0 || model_rate == 0)
    return pcen_error("PCEN sample rates must be positive, got source " + u64_text(source_rate) + " and model " +
                      u64_text(model_rate));
  if (clip_samples_ == 0) return pcen_error("PCEN clip sample count must be positive");
  // Source samples per clip as an unreduced fraction: 160000 samples at a model rate of 32000 Hz
  // and a source of 44100 Hz stand for 220500. Widening before the product keeps a 64-bit count
  // times a 32-bit rate from wrapping.
  return ClipRatio{static_cast<Uint128>(clip_samples_) * source_rate, model_rate};
}

Result<std::uint64_t> PcenFrontend::source_clip_boundary(std::uint64_t k, std::uint32_t source_rate) const {
  ZEMBREL_ASSIGN(const ClipRatio ratio, source_clip_ratio(source_rate));
  Uint128 product = 0;
  if (__builtin_mul_overflow(static_cast<Uint128>(k), ratio.numerator, &product))
    return pcen_error("PCEN source clip boundary overflowed u128");
  // Multiplying by k first and rounding once keeps errors from adding up over clips. At 2.5 source
  // samples per clip the boundaries are 0, 2, 5, 8, 10, so lengths vary between 2 and 3.
  const Uint128 boundary = round_rational_ties_even(product, ratio.denominator);
  if (boundary > std::numeric_limits<std::uint64_t>::max())
    return pcen_error("PCEN source clip boundary overflowed usize");
  return static_cast<std::uint64_t>(boundary);
}

Result<SourceRange> PcenFrontend::source_clip_range(std::uint64_t k, std::uint32_t source_rate) const {
  // k + 1 below would wrap to 0.
  if (k == std::numeric_limits<std::uint64_t>::max()) return pcen_error("PCEN source clip index overflowed usize");
  ZEMBREL_ASSIGN(const std::uint64_t start, source_clip_boundary(k, source_rate));
  // The end of clip k is the start of clip k + 1, so ranges adjoin with no gap or overlap.
  ZEMBREL_ASSIGN(const std::uint64_t end, source_clip_boundary(k + 1, source_rate));
  return SourceRange{start, end};
}

// The largest k with B(k) <= n: 2kN <= (2n + 1)D, the equality allowed only for an even n,
// where the tie rounds down to n.
Result<std::uint64_t> PcenFrontend::complete_source_clip_count(std::uint64_t n_samples,
                                                               std::uint32_t source_rate) const {
  ZEMBREL_ASSIGN(const ClipRatio ratio, source_clip_ratio(source_rate));
  const Uint128 clip = ratio.numerator;
  const Uint128 rate = ratio.denominator;
  const Uint128 limit = (2 * static_cast<Uint128>(n_samples) + 1) * rate;
  // Taking 1 off for an odd n turns "at most" into "less than". At 5 / 2 samples per clip, n = 7
  // gives 29 / 10 = 2, as B(3) = 8 lies past the end, and n = 8 gives 34 / 10 = 3.
  Uint128 count = (limit - (n_samples % 2)) / (2 * clip);
  if (clip < rate) {
    // Clips shorter than one source sample: only the leading ones that each still hold a sample.
    const Uint128 step = 2 * (rate - clip);
    // Clip k still ends on a fresh sample while the shortfall k(rate - clip) / rate is at most one
    // half. At exactly one half an odd k rounds down: clip 5 and rate 6 give 3, but B(3) = 2.5
    // rounds to 2, the same as B(2), so 2 remain.
    Uint128 non_empty = rate / step;
    if (rate % step == 0 && (non_empty & 1) != 0) --non_empty;
    count = std::min(count, non_empty);
  }
  if (count > std::numeric_limits<std::uint64_t>::max())
    return pcen_error("PCEN complete source clip count overflowed usize");
  return static_cast<std::uint64_t>(count);
}

Result<float> PcenFrontend::analyzed_source_duration_s(std::uint64_t clip_count, std::uint32_t source_rate,
                                                       float decoded_duration_s) const {
  if (!std::isfinite(decoded_duration_s) || decoded_duration_s < 0.0f)
    return pcen_error("PCEN decoded duration must be finite and nonnegative, got " + float_text(decoded_duration_s));
  // Worked out before the zero-count return, so invalid rates are reported even when no clip was
  // analysed.
  ZEMBREL_ASSIGN(const std::uint64_t end, source_clip_boundary(clip_count, source_rate));
  if (clip_count == 0) return 0.0f;
  const auto covered = static_cast<float>(static_cast<double>(end) / static_cast<double>(source_rate));
  // Rounding, or a count that runs past the end, must not report more audio than was decoded.
  return std::min(covered, decoded_duration_s);
}

Result<std::vector<float>> PcenFrontend::prepare_source_clip(std::span<const float> samples,
                                                             std::uint32_t source_rate, std::uint64_t k) {
  ZEMBREL_ASSIGN(const SourceRange range, source_clip_range(k, source_rate));
  const std::uint64_t expected = range.end - range.start;
  // The length depends on k, since rounded boundaries differ by a sample from clip to clip; the
  // caller has to cut with source_clip_range at the same rate.
  if (samples.size() != expected)
    return pcen_error("PCEN source clip requires exactly " + u64_text(expected) + " samples at " +
                      u64_text(source_rate) + " Hz for clip " + u64_text(k) + " (" + u64_text(range.start) + ".." +
                      u64_text(range.end) + "), got " + u64_text(samples.size()));
  std::vector<float> clip;
  if (source_rate == config_.sample_rate) {
    clip.assign(samples.begin(), samples.end());
  } else {
    // Designing the filter is kept for a change of source rate. Just the latest one is held, so
    // switching between rates designs it again.
    if (!resampler_ || resampler_->source_rate() != source_rate) {
      ZEMBREL_ASSIGN(PolyphaseResampler designed, PolyphaseResampler::create(source_rate, config_.sample_rate));
      resampler_.emplace(std::move(designed));
    }
    ZEMBREL_ASSIGN(clip, resampler_->apply(samples));
  }
  // Resampled lengths can miss the target by a little. For clips of 5 at twice the source rate,
  // ranges of 2 and 3 samples become 4 and 6: the first gets a zero, the second loses its last
  // value.
  clip.resize(clip_samples_, 0.0f);
  return clip;
}

Result<std::vector<float>> PcenFrontend::preprocess_clip(std::span<const float> clip) {
  if (clip.size() != clip_samples_)
    return pcen_error("PCEN frontend requires exactly " + u64_text(clip_samples_) + " samples, got " +
                      u64_text(clip.size()));
  // The order matters: energy normalisation needs plain magnitudes along unshrunk time, and the
  // mean is taken per frequency before the resize mixes neighbouring rows.
  ZEMBREL_ASSIGN(const Spectrogram magnitude, stft_crop(clip));
  ZEMBREL_ASSIGN(const std::vector<float> normalised,
                 apply_pcen(magnitude.values, magnitude.rows, magnitude.cols, config_));
  ZEMBREL_ASSIGN(const std::vector<float> centred,
                 spectral_mean_subtraction(normalised, magnitude.rows, magnitude.cols));
  return resize_bilinear_half_pixel(centred, magnitude.rows, magnitude.cols, config_.spec_height,
                                    config_.model_time_frames);
}

Result<Spectrogram> PcenFrontend::stft_crop(std::span<const float> clip) {
  if (clip.size() != clip_samples_)
    return pcen_error("PCEN STFT requires exactly " + u64_text(clip_samples_) + " samples, got " +
                      u64_text(clip.size()));
  const std::size_t frames = clip_samples_ / config_.hop_length + 1;
  const std::size_t rows = crop_hi_ - crop_lo_;
  std::size_t total = 0;
  if (__builtin_mul_overflow(rows, frames, &total)) return pcen_error("PCEN spectrogram dimensions overflowed usize");
  // One sample would make the mirror period 2 x (len - 1) zero, and reflect_index divides by it.
  if (clip.size() < 2) return pcen_error("reflection padding requires at least two samples");

  const std::size_t n_fft = window_.size();
  const auto len = static_cast<std::int64_t>(clip.size());
  const auto half = static_cast<std::int64_t>(n_fft / 2);
  std::vector<float> frame(n_fft);
  std::vector<std::complex<float>> bins(fft_.bins());
  Spectrogram out{std::vector<float>(total), rows, frames};
  for (std::size_t f = 0; f < frames; ++f) {
    // A long clip is looked over for Ctrl-C every few ms of frames.
    if (f % kFramesBetweenChecks == 0) ZEMBREL_TRY(interrupt::check());
    // Frames are centred: frame f starts n_fft / 2 samples before f x hop.
    const std::int64_t first = static_cast<std::int64_t>(f * config_.hop_length) - half;
    // With n_fft 512, frame 0 starts at -256, and sample -1 is read from sample 1.
    centred_frame(clip.data(), len, first, window_, frame);
    fft_.forward(frame, bins);
    for (std::size_t b = crop_lo_; b < crop_hi_; ++b)
      out.values[(b - crop_lo_) * frames + f] = hypot_magnitude(bins[b].real(), bins[b].imag());
  }
  return out;
}

// ref: Wang et al., "Trainable frontend for robust and far-field keyword spotting" (2017),
// (x / (eps + M)^alpha + delta)^r - delta^r, written with expm1/log1p for small values.
Result<std::vector<float>> apply_pcen(std::span<const float> values, std::size_t rows, std::size_t cols,
                                      const PcenSpectrogramConfig& config) {
  ZEMBREL_TRY(check_matrix(values, rows, cols, "PCEN input"));
  const double s = config.pcen_smoothing_constant;
  const double scale = config.pcen_input_scale;
  // Positional: the gain is negated here, and the last two entries are ln(eps) and delta^r.
  const PcenConstants constants{-config.pcen_gain,        config.pcen_bias,
                                config.pcen_power,        config.pcen_eps,
                                std::log(config.pcen_eps), std::pow(config.pcen_bias, config.pcen_power)};
  // Chosen on the first call and kept for the life of the process.
  static const PcenValuesFn pcen_values = pick_pcen_values();
  // The smoother runs along the row first; the transcendental part then takes the row in lanes,
  // padded with zeros to whole lanes.
  const std::size_t padded = (cols + kPcenLanes - 1) / kPcenLanes * kPcenLanes;
  // 10 columns take 12 slots. The spare ones hold zero input and zero level, which yield a
  // harmless zero that is not copied out.
  std::vector<double> x(padded, 0.0), smooth(padded, 0.0), y(padded);
  std::vector<float> out(values.size());
  bool finite = true;
  for (std::size_t row = 0; row < rows; ++row) {
    ZEMBREL_TRY(interrupt::check());
    const std::size_t base = row * cols;
    // Every row starts from silence, so its first level is s x[0] and not x[0].
    double level = 0.0;
    for (std::size_t col = 0; col < cols; ++col) {
      x[col] = scale * static_cast<double>(values[base + col]);
      // Each level needs the one before it, so this loop stays scalar. With s = 0.5, inputs 4 and
      // 4 give levels 2 and 3. The floor at zero keeps M / eps inside the domain of log1p.
      level = std::max((1.0 - s) * level + s * x[col], 0.0);
      smooth[col] = level;
    }
    pcen_values(x.data(), smooth.data(), y.data(), padded, constants);
    for (std::size_t col = 0; col < cols; ++col) {
      const auto value = static_cast<float>(y[col]);
      // Tested after narrowing, because a finite double can become infinite as a float. One bad
      // value discards the whole result after the loop.
      finite = finite && std::isfinite(value);
      out[base + col] = value;
    }
  }
  if (!finite) return pcen_error("PCEN produced non-finite values");
  return out;
}

Result<std::vector<float>> spectral_mean_subtraction(std::span<const float> values, std::size_t rows,
                                                     std::size_t cols) {
  ZEMBREL_TRY(check_matrix(values, rows, cols, "spectral-mean input"));
  std::vector<float> out(values.size());
  for (std::size_t row = 0; row < rows; ++row) {
    const std::span<const float> line = values.subspan(row * cols, cols);
    // Summed in double so that long rows do not lose small values.
    double sum = 0.0;
    for (float value : line) sum += static_cast<double>(value);
    const auto mean = static_cast<float>(sum / static_cast<double>(cols));
    // Values below the row's mean become zero: 1, 2, 6 has mean 3 and gives 0, 0, 3.
    for (std::size_t col = 0; col < cols; ++col) out[row * cols + col] = std::max(line[col] - mean, 0.0f);
  }
  return out;
}

Result<std::vector<float>> resize_bilinear_half_pixel(std::span<const float> values, std::size_t in_rows,
                                                      std::size_t in_cols, std::size_t out_rows,
                                                      std::size_t out_cols) {
  ZEMBREL_TRY(check_matrix(values, in_rows, in_cols, "resize input"));
  // bilinear_axis would divide by a zero size.
  if (out_rows == 0 || out_cols == 0) return pcen_error("resize output dimensions must be positive");
  std::size_t total = 0;
  if (__builtin_mul_overflow(out_rows, out_cols, &total)) return pcen_error("resize output dimensions overflowed usize");
  // Taps depend on the axis alone, so they are computed once and reused across the matrix.
  const std::vector<AxisTap> ys = bilinear_axis(in_rows, out_rows);
  const std::vector<AxisTap> xs = bilinear_axis(in_cols, out_cols);
  std::vector<float> out(total);
  for (std::size_t i = 0; i < out_rows; ++i) {
    const AxisTap& y = ys[i];
    const float* top = values.data() + y.lo * in_cols;
    const float* bottom = values.data() + y.hi * in_cols;
    for (std::size_t j = 0; j < out_cols; ++j) {
      const AxisTap& x = xs[j];
      // Blends along time in both rows, then between the rows. With both weights 0.5, rows 1, 3
      // and 5, 7 give 2 and 6, then 4.
      const float upper = (1.0f - x.weight) * top[x.lo] + x.weight * top[x.hi];
      const float lower = (1.0f - x.weight) * bottom[x.lo] + x.weight * bottom[x.hi];
      out[i * out_cols + j] = (1.0f - y.weight) * upper + y.weight * lower;
    }
  }
  return out;
}

}  // namespace zembrel
