/*
 * Turns audio samples into a log-mel spectrogram stored band by band, each band's frames side by
 * side in memory. mel_spectrogram() checks its input, then mel_power_frames() takes blocks of
 * frames through window, FFT and filterbank sums, and a sink copies each block into the tensor.
 * The powers are then converted to decibels in place, clamped relative to the loudest value, and
 * for audio from a lower source rate the high bands may be filled. With a ParallelFor the same
 * work is cut into pieces that write to separate places, so no locks are needed. Interrupts are
 * polled between blocks and pieces.
 */
#include "zembrel/core/mel_spectrogram.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <string>

#include "huge_pages.h"
#include "zembrel/core/audio_buffers.h"
#include "zembrel/core/fft.h"
#include "zembrel/types/log.h"
#include "zembrel/types/text.h"
#include "zembrel/types/interrupt.h"

// ZEMBREL_HAVE_LIBMVEC_LOG10F is set by the build on x86-64 where glibc's vector log10f links:
// four lanes at a time, within a few units in the last place of the scalar log10f.
#if defined(__x86_64__) && defined(ZEMBREL_HAVE_LIBMVEC_LOG10F)
#define ZEMBREL_VECTOR_DB 1
#include <immintrin.h>
// Declared by hand because no header supplies it; the x86-64 vector function ABI encodes SSE, no
// mask, four lanes and one vector argument in the name, so the signature must stay in step with
// it.
extern "C" __m128 _ZGVbN4v_log10f(__m128);
#endif

namespace zembrel {
namespace {

using Clock = std::chrono::steady_clock;

// ref: Slaney's Auditory Toolbox mel scale, linear below 1 kHz and logarithmic above.
constexpr float kFSp = 200.0f / 3.0f;
// Where the two halves of the scale meet; hz_to_mel() and mel_to_hz() must switch at this same
// point to stay inverses.
constexpr float kMinLogHz = 1000.0f;
// 1000 / (200 / 3) = 15 mel at the junction.
const float kMinLogMel = kMinLogHz / kFSp;
// Natural-log step per mel above the junction: 27 steps multiply the frequency by 6.4, so 6400 Hz
// lies at 15 + 27 = 42 mel.
const float kLogStep = std::log(6.4f) / 27.0f;
// Keeps log10 away from zero, so silence becomes 10 * log10(1e-10) = -100 dB instead of minus
// infinity.
constexpr float kPowerFloor = 1e-10f;
// Hertz taken off the source's Nyquist frequency before a band counts as empty: a 16000 Hz source
// gives a cutoff of 8000 - 2500 = 5500 Hz.
constexpr float kFillMargin = 2500.0f;
// Upper limit in decibels that apply_fill_highfreq() puts on the whole tensor.
constexpr float kFillCeiling = 20.0f;

Error preprocess_error(std::string text) { return Error::of(ErrorKind::AudioPreprocess, text); }

std::uint64_t nanos(Clock::duration d) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}

// Checks the bank against itself first, then against the config, because band_span() and the
// tensor layout index by these sizes without further checks.
Result<void> check_filterbank(const MelFilterbank& bank, const AudioPreprocessConfig& config) {
  if (bank.n_mels == 0 || bank.n_freqs == 0 || bank.weights.size() != bank.n_mels * bank.n_freqs)
    return preprocess_error("invalid mel filterbank dimensions: n_mels=" + std::to_string(bank.n_mels) +
                            " n_freqs=" + std::to_string(bank.n_freqs) + " data_len=" + std::to_string(bank.weights.size()));
  // A real FFT of n_fft points has this many distinct bins, both ends included: 1024 points give
  // 513.
  const std::size_t expected_freqs = config.n_fft / 2 + 1;
  if (bank.n_mels != config.n_mels || bank.n_freqs != expected_freqs)
    return preprocess_error("mel filterbank dimensions do not match config: filterbank n_mels=" +
                            std::to_string(bank.n_mels) + " n_freqs=" + std::to_string(bank.n_freqs) +
                            ", expected n_mels=" + std::to_string(config.n_mels) +
                            " n_freqs=" + std::to_string(expected_freqs));
  return Ok{};
}

// The bins a band's sum covers: its sparse span, or its dense row when the filterbank holds
// no row per band; never past the power spectrum.
struct BandSpan {
  // Power bin that weights[0] applies to.
  std::size_t start = 0;
  std::span<const float> weights;
};

// The returned span points into the filterbank, so the bank must outlive it and stay unchanged.
BandSpan band_span(const MelFilterbank& bank, std::size_t m, std::size_t n_power) noexcept {
  if (bank.rows.size() == bank.n_mels) {
    const MelBand& band = bank.rows[m];
    // The test before the subtraction stops the unsigned difference from wrapping. A band starting
    // at bin 500 with 20 weights against 513 power bins keeps min(20, 13) = 13 weights.
    const std::size_t end = std::min(band.weights.size(), n_power > band.start ? n_power - band.start : 0);
    return {band.start, std::span(band.weights).first(end)};
  }
  return {0, std::span(bank.weights).subspan(m * bank.n_freqs, std::min(bank.n_freqs, n_power))};
}

// Values per piece of the decibel step on many threads, a whole number of lanes.
constexpr std::size_t kDbValuesPerTask = std::size_t{1} << 16;
// Frames per piece of a spectrogram on many threads, a whole number of blocks.
constexpr std::size_t kFramesPerTask = 64 * kMelBlockFrames;

// Four frames of a block side by side in one 16-byte GCC/Clang vector (SSE, NEON); the lanes
// are independent, each with its own IEEE operations.
using FrameLanes = float __attribute__((vector_size(16)));
constexpr std::size_t kLanes = sizeof(FrameLanes) / sizeof(float);
constexpr std::size_t kVectorsPerBlock = kMelBlockFrames / kLanes;
// mel() copies its sum vectors out as exactly kMelBlockFrames floats, which holds only when the
// vectors divide the block evenly.
static_assert(kMelBlockFrames % kLanes == 0);

// Up to kMelBlockFrames frames at once. Their power spectra are kept bin-major (bin k of
// frame l in power_[k * kVectorsPerBlock + l / kLanes], lane l % kLanes), so one band's sums
// for every frame of the block run side by side in vector lanes, each still in increasing
// bin order.
class StftBlock {
 public:
  // All scratch memory is allocated here once and reused for each block, so an instance must not
  // be shared between threads.
  StftBlock(std::size_t n_fft, std::size_t n_bins)
      : frames_(kMelBlockFrames * n_fft), re_(n_bins), im_(n_bins), power_(n_bins * kVectorsPerBlock) {}

  // There is no bounds check: samples must reach (first + count - 1) * hop + window.size(). The
  // caller gets that by taking its frame total from stft_frame_count().
  void window(std::span<const float> samples, std::size_t first, std::size_t count, std::size_t hop,
              std::span<const float> window) {
    const std::size_t n = window.size();
    for (std::size_t l = 0; l < count; ++l) {
      const float* x = samples.data() + (first + l) * hop;
      float* frame = frames_.data() + l * n;
      for (std::size_t j = 0; j < n; ++j) frame[j] = x[j] * window[j];
    }
  }

  // Uses the frames left by window(), so it must follow that call with the same count. Only lanes
  // below count are rewritten.
  void transform(RealFft& fft, std::size_t count) {
    const std::size_t n = fft.size();
    for (std::size_t l = 0; l < count; ++l) {
      fft.forward_split(std::span(frames_).subspan(l * n, n), re_, im_);
      for (std::size_t k = 0; k < re_.size(); ++k) {
        const float re = re_[k], im = im_[k];
        // Each square is its own statement, so a compiler that fuses only within one expression
        // still rounds both before the addition.
        const float re2 = re * re;
        const float im2 = im * im;
        // Scatters one frame's spectrum across the vectors: with four lanes, frame 5 lands in
        // vector 1, lane 1 of every bin.
        power_[k * kVectorsPerBlock + l / kLanes][l % kLanes] = re2 + im2;
      }
    }
  }

  // Band m of frame l into out[m * kMelBlockFrames + l]; lanes past the block's frames hold
  // whatever the spectra of an earlier block give and are not used.
  void mel(std::span<const BandSpan> bands, std::span<float> out) const {
    for (std::size_t m = 0; m < bands.size(); ++m) {
      const BandSpan& band = bands[m];
      // Starts at zero, so a band without weights yields zero power, which the decibel step later
      // lifts to its floor.
      std::array<FrameLanes, kVectorsPerBlock> sum{};
      const FrameLanes* p = power_.data() + band.start * kVectorsPerBlock;
      for (std::size_t j = 0; j < band.weights.size(); ++j, p += kVectorsPerBlock) {
        const float w = band.weights[j];
        for (std::size_t v = 0; v < kVectorsPerBlock; ++v) {
          // A separate product, as in transform(), keeps multiply and add from being fused within
          // one expression.
          const FrameLanes product = w * p[v];
          sum[v] += product;
        }
      }
      std::memcpy(out.data() + m * kMelBlockFrames, sum.data(), sizeof sum);
    }
  }

 private:
  std::vector<float> frames_;
  std::vector<float> re_, im_;
  std::vector<FrameLanes> power_;
};

// A block's bands into their rows of the band-major tensor.
void store_block(MelTensor& tensor, std::size_t first, std::size_t count, std::span<const float> values) noexcept {
  // First frame of the block in band 0; the same frame of the next band lies n_frames values
  // further on. Pieces with different frame ranges therefore write to different elements.
  float* column = tensor.values.data() + first;
  for (std::size_t m = 0; m < tensor.n_mels; ++m) {
    const float* band = values.data() + m * kMelBlockFrames;
    // A fixed length copies in registers, not through memmove.
    if (count == kMelBlockFrames) std::copy_n(band, kMelBlockFrames, column + m * tensor.n_frames);
    else std::copy_n(band, count, column + m * tensor.n_frames);
  }
}

}  // namespace

// Divides by n_fft - 1, so both end points are zero: five points give 0, 0.5, 1, 0.5, 0 up to
// rounding. n_fft must be at least 2, as validate() demands, because at 1 the division would be 0
// / 0.
std::vector<float> symmetric_hann(std::uint32_t n_fft) {
  std::vector<float> window(n_fft);
  const auto denominator = static_cast<float>(n_fft - 1);
  for (std::uint32_t j = 0; j < n_fft; ++j)
    window[j] = (1.0f - std::cos((static_cast<float>(j) * 6.2831855f) / denominator)) * 0.5f;
  return window;
}

// A NaN power fails the test and becomes the floor.
float power_db(float power) noexcept { return 10.0f * std::log10(power >= kPowerFloor ? power : kPowerFloor); }

// Linear below the junction, logarithmic from it on: 500 Hz gives 7.5 mel and 1000 Hz gives 15.
float hz_to_mel(float hz) noexcept {
  if (hz < kMinLogHz) return hz / kFSp;
  return kMinLogMel + std::log(hz / kMinLogHz) / kLogStep;
}

// Inverse of hz_to_mel() up to float rounding: 7.5 mel gives 500 Hz and 42 mel gives 6400 Hz.
float mel_to_hz(float mel) noexcept {
  // Adding positive zero turns a negative zero into a positive one and leaves other values alone.
  if (mel < kMinLogMel) return kFSp * mel + 0.0f;
  return kMinLogHz * std::exp((mel - kMinLogMel) * kLogStep);
}

// The values are positional, so their order must follow the declaration order of the config's
// fields.
AudioPreprocessConfig AudioPreprocessConfig::from_manifest(const PreprocessMethod::MelSpectrogram& mel) noexcept {
  return AudioPreprocessConfig{mel.sample_rate, mel.n_fft, mel.hop_length, mel.n_mels,
                               mel.fmin,        mel.fmax,  mel.top_db,     mel.fill_highfreq};
}

// Reports the first rule broken. The rest of the code relies on these rules for its divisions: by
// the hop, by n_fft - 1 and by the bin width.
Result<void> AudioPreprocessConfig::validate() const {
  if (sample_rate == 0) return preprocess_error("audio sample_rate must be greater than 0");
  if (n_fft < 2) return preprocess_error("audio n_fft must be at least 2, got " + std::to_string(n_fft));
  if (hop_length == 0) return preprocess_error("audio hop_length must be greater than 0");
  if (n_mels == 0) return preprocess_error("audio n_mels must be greater than 0");
  // Finiteness is tested explicitly because a NaN bound would make both ordering comparisons false
  // and slip through.
  if (!std::isfinite(fmin) || !std::isfinite(fmax) || fmax <= fmin || fmin < 0.0f)
    return preprocess_error("audio frequency bounds must be finite with 0 <= fmin < fmax, got fmin=" +
                            float_text(fmin) + " fmax=" + float_text(fmax));
  const float nyquist = static_cast<float>(sample_rate) / 2.0f;
  // Exactly Nyquist is allowed: at 16000 Hz an fmax of 8000 passes.
  if (fmax > nyquist)
    return preprocess_error("audio fmax must not exceed Nyquist frequency " + float_text(nyquist) + ", got " +
                            float_text(fmax));
  // A positive range keeps the decibel floor below the loudest value, so the peak is not clamped.
  if (!std::isfinite(top_db) || !(top_db > 0.0f))
    return preprocess_error("audio top_db must be finite and positive, got " + float_text(top_db));
  return Ok{};
}

// Builds one triangular filter per band, equally spaced in mel. The dense matrix holds every
// weight, and rows holds the trimmed spans that band_span() prefers.
Result<MelFilterbank> MelFilterbank::create(const AudioPreprocessConfig& config) {
  ZEMBREL_TRY(config.validate());
  MelFilterbank bank;
  bank.n_mels = config.n_mels;
  bank.n_freqs = config.n_fft / 2 + 1;
  const float mel_min = hz_to_mel(config.fmin);
  const float mel_max = hz_to_mel(config.fmax);
  // Band m rises from point m to m + 1 and falls to m + 2, so neighbours overlap and n_mels bands
  // need two extra points.
  const std::size_t points = bank.n_mels + 2;
  std::vector<float> hz(points), bins(points);
  // Hertz per FFT bin: 16000 Hz over 512 points is 31.25, which puts 1000 Hz at bin 32.
  const float bin_width = static_cast<float>(config.sample_rate) / static_cast<float>(config.n_fft);
  for (std::size_t i = 0; i < points; ++i) {
    // The last index is n_mels + 1, so dividing by it places the end points at fmin and fmax, up
    // to rounding.
    const float mel = mel_min + ((mel_max - mel_min) * static_cast<float>(i)) / static_cast<float>(bank.n_mels + 1);
    hz[i] = mel_to_hz(mel);
    // Kept fractional, so triangle edges are not snapped to whole bins.
    bins[i] = hz[i] / bin_width;
  }
  bank.weights.assign(bank.n_mels * bank.n_freqs, 0.0f);
  // One row per band is what makes band_span() choose the sparse form.
  bank.rows.resize(bank.n_mels);
  for (std::size_t m = 0; m < bank.n_mels; ++m) {
    const float left = bins[m], centre = bins[m + 1], right = bins[m + 2];
    // Scales each triangle to unit area over hertz: from 900 to 1100 Hz the peak is 2 / 200 =
    // 0.01, and half of 200 * 0.01 is 1. Wide high bands thus do not outweigh narrow low ones.
    const float area = 2.0f / (hz[m + 2] - hz[m]);
    float* row = bank.weights.data() + m * bank.n_freqs;
    for (std::size_t k = 0; k < bank.n_freqs; ++k) {
      const auto x = static_cast<float>(k);
      float weight = 0.0f;
      // The centre bin belongs to the falling side, where its weight is 1. The strict edge tests
      // also keep a side of zero width from dividing by zero.
      if (left < centre && left <= x && x < centre) weight = (x - left) / (centre - left);
      else if (centre < right && centre <= x && x <= right) weight = (right - x) / (right - centre);
      row[k] = weight * area;
    }
    // A NaN weight counts as non-zero, so it stays in the span.
    std::size_t first = bank.n_freqs, last = 0;
    // Zeros between the first and last non-zero bins stay in the span, so the weights remain
    // contiguous from first.
    for (std::size_t k = 0; k < bank.n_freqs; ++k)
      if (row[k] != 0.0f) first = std::min(first, k), last = k;
    // A triangle narrower than a bin can miss every whole number, for example one from 3.2 to 3.9.
    // Its row is then all zero, first keeps its start value and the default MelBand stays.
    if (first < bank.n_freqs) bank.rows[m] = MelBand{std::vector<float>(row + first, row + last + 1), first};
  }
  return bank;
}

#if defined(ZEMBREL_VECTOR_DB)
// Vector form of power_db(): the comparison picks power or floor for each lane separately. Results
// may differ from the scalar version in the last bits.
FrameLanes lanes_db(FrameLanes p) noexcept {
  const FrameLanes floor{kPowerFloor, kPowerFloor, kPowerFloor, kPowerFloor};
  // A NaN power fails the test and becomes the floor.
  p = p >= floor ? p : floor;
  const __m128 logs = _ZGVbN4v_log10f(reinterpret_cast<const __m128&>(p));
  FrameLanes db;
  std::memcpy(&db, &logs, sizeof db);
  return FrameLanes{10.0f, 10.0f, 10.0f, 10.0f} * db;
}
#endif

// Every value in decibels; returns the loudest. Comparisons written out rather than std::fmax
// (a library call without fast-math): a NaN power fails both tests and becomes the floor, and
// never becomes the loudest value.
float powers_to_db(std::span<float> values) noexcept {
  // The identity for a maximum, so an empty span returns minus infinity.
  float loudest = -std::numeric_limits<float>::infinity();
#if defined(ZEMBREL_VECTOR_DB)
  // Every value goes through the four-lane path, the last few padded, so its bits never
  // depend on where it lies in the span.
  FrameLanes best{loudest, loudest, loudest, loudest};
  // Shared by both loops: the second picks up where whole groups of lanes end. With 10 values, the
  // first handles 8 and the second pads the last 2.
  std::size_t i = 0;
  for (; i + kLanes <= values.size(); i += kLanes) {
    FrameLanes p;
    std::memcpy(&p, values.data() + i, sizeof p);
    const FrameLanes db = lanes_db(p);
    std::memcpy(values.data() + i, &db, sizeof db);
    best = db > best ? db : best;
  }
  // Padding lanes hold the floor, a valid input for the logarithm; they are neither written back
  // nor compared with the loudest.
  if (i < values.size()) {
    FrameLanes p{kPowerFloor, kPowerFloor, kPowerFloor, kPowerFloor};
    for (std::size_t l = 0; i + l < values.size(); ++l) p[l] = values[i + l];
    const FrameLanes db = lanes_db(p);
    for (std::size_t l = 0; i + l < values.size(); ++l) {
      values[i + l] = db[l];
      if (db[l] > loudest) loudest = db[l];
    }
  }
  // Folds in the per-lane maxima of the full groups; with fewer than four values these are still
  // minus infinity and change nothing.
  for (std::size_t l = 0; l < kLanes; ++l)
    if (best[l] > loudest) loudest = best[l];
#else
  for (float& v : values) {
    v = power_db(v);
    if (v > loudest) loudest = v;
  }
#endif
  return loudest;
}

// A NaN value compares false and is left as it is.
void clamp_below(std::span<float> values, float floor) noexcept {
  for (float& v : values)
    if (v < floor) v = floor;
}

// Converts in place and limits the range to top_db below the loudest value of the whole span: a
// peak of -5 dB with top_db 80 raises everything under -85 to -85. On threads this takes two
// passes, since the floor is known only once every piece has reported its peak.
void power_to_db(std::span<float> values, float top_db, const ParallelFor* parallel) {
  // Rounds up: 65536 values make one piece, 65537 make two.
  const std::size_t tasks = (values.size() + kDbValuesPerTask - 1) / kDbValuesPerTask;
  if (parallel == nullptr || !*parallel || tasks < 2) {
    clamp_below(values, powers_to_db(values) - top_db);
    return;
  }
  // The last piece may be shorter: 300000 values give five pieces, the last of 37856.
  const auto piece = [&](std::size_t t) {
    const std::size_t first = t * kDbValuesPerTask;
    return values.subspan(first, std::min(kDbValuesPerTask, values.size() - first));
  };
  // A piece of an interrupted call ends at once; mel_spectrogram() looks afterwards.
  std::vector<float> loudest(tasks);
  (*parallel)(tasks, [&](std::size_t t) {
    // Each piece writes only its own element. A skipped piece keeps raw powers and a peak of 0, so
    // the values are of no use after an interrupt.
    if (interrupt::check()) loudest[t] = powers_to_db(piece(t));
  });
  // Reading the peaks here relies on the first parallel call returning only after all its pieces
  // are done.
  float overall = -std::numeric_limits<float>::infinity();
  for (float v : loudest)
    if (v > overall) overall = v;
  const float floor = overall - top_db;
  (*parallel)(tasks, [&](std::size_t t) {
    if (interrupt::check()) clamp_below(piece(t), floor);
  });
}

// Marks the bands whose frequency lies above the source's Nyquist less the margin. Bands are
// spaced here over n_mels - 1 steps, so the first sits at fmin and the last at fmax, unlike the
// filterbank's centres.
std::vector<bool> fill_highfreq_bands(std::size_t n_mels, std::uint32_t source_rate,
                                      const AudioPreprocessConfig& config) {
  const float mel_min = hz_to_mel(config.fmin);
  const float mel_max = hz_to_mel(config.fmax);
  // Negative for source rates under 5000 Hz: 4000 gives -500. Every band is then marked, and
  // apply_fill_highfreq() leaves the values alone.
  const float cutoff = static_cast<float>(source_rate) / 2.0f - kFillMargin;
  // At least one step, so a single band does not divide by zero.
  const auto steps = static_cast<float>(std::max<std::size_t>(n_mels, 2) - 1);
  std::vector<bool> filled(n_mels);
  for (std::size_t i = 0; i < n_mels; ++i) {
    const float hz = mel_to_hz(mel_min + ((mel_max - mel_min) * static_cast<float>(i)) / steps);
    filled[i] = hz > cutoff;
  }
  return filled;
}

// One-based rank of the value a tenth of the way up, rounded up: 25 values give 3 and 4 give 1.
// Zero values give 0, so callers must rule that out before subtracting one.
std::size_t fill_highfreq_rank(std::size_t count) noexcept {
  const auto wanted = static_cast<std::size_t>(std::ceil(0.1f * static_cast<float>(count)));
  return std::min(count, std::max<std::size_t>(1, wanted));
}

// Replaces the marked bands with one level, the low-tenth value of the unmarked bands. It expects
// decibels, so it must run after power_to_db().
void apply_fill_highfreq(std::span<float> values, std::size_t n_mels, std::size_t n_frames, std::uint32_t source_rate,
                         const AudioPreprocessConfig& config) {
  const std::vector<bool> filled = fill_highfreq_bands(n_mels, source_rate, config);
  const auto filled_count = static_cast<std::size_t>(std::count(filled.begin(), filled.end(), true));
  // Nothing to fill, or nothing left to take the level from.
  if (filled_count == 0 || filled_count == n_mels) return;
  std::vector<float> reference;
  reference.reserve((n_mels - filled_count) * n_frames);
  for (std::size_t m = 0; m < n_mels; ++m)
    if (!filled[m]) reference.insert(reference.end(), values.begin() + m * n_frames, values.begin() + (m + 1) * n_frames);
  if (reference.empty()) return;
  const std::size_t k = fill_highfreq_rank(reference.size());
  // Partially orders the copy, which is enough to put the k-th smallest at index k - 1; the tensor
  // itself keeps its order.
  std::nth_element(reference.begin(), reference.begin() + static_cast<std::ptrdiff_t>(k - 1), reference.end());
  const float fill = reference[k - 1];
  for (std::size_t m = 0; m < n_mels; ++m)
    if (filled[m]) std::fill(values.begin() + m * n_frames, values.begin() + (m + 1) * n_frames, fill);
  // These limits are absolute and apply to all bands, filled or not. With a peak of -10 dB and
  // top_db 80, power_to_db() leaves values down to -90, and this raises them to -80.
  const float low = -config.top_db;
  for (float& v : values) {
    if (v < low) v = low;
    else if (v > kFillCeiling) v = kFillCeiling;
  }
}

// Counts only frames that fit whole, without padding: 16000 samples, n_fft 1024 and hop 320 give
// 14976 / 320 + 1 = 47, and leftover samples are dropped. The size test comes first because the
// unsigned subtraction would wrap.
std::size_t stft_frame_count(std::size_t n_samples, std::size_t n_fft, std::size_t hop_length) noexcept {
  return n_samples >= n_fft ? (n_samples - n_fft) / hop_length + 1 : 0;
}

// Delivers linear mel powers, not decibels, to the sink in frame order on the calling thread. The
// span passed is reused for the next block, so the sink must copy what it needs, and only the
// first count frames of each band are valid.
Result<StftTimes> mel_power_frames(std::span<const float> samples, const AudioPreprocessConfig& config,
                                   const MelFilterbank& filterbank, const MelBlockSink& sink) {
  const std::size_t n_fft = config.n_fft;
  const std::size_t hop = config.hop_length;
  const std::size_t n_frames = stft_frame_count(samples.size(), n_fft, hop);
  const std::vector<float> window = symmetric_hann(config.n_fft);
  // Each call owns its FFT and block, which lets several pieces run this function at the same
  // time.
  auto fft = RealFft::create(n_fft);
  if (!fft) return preprocess_error("FFT error: " + fft.error().message());
  StftBlock block(n_fft, fft->bins());
  std::vector<BandSpan> bands(filterbank.n_mels);
  for (std::size_t m = 0; m < bands.size(); ++m) bands[m] = band_span(filterbank, m, fft->bins());
  std::vector<float> values(filterbank.n_mels * kMelBlockFrames);
  StftTimes times;
  for (std::size_t first = 0; first < n_frames; first += kMelBlockFrames) {
    const std::size_t count = std::min(kMelBlockFrames, n_frames - first);
    // Polled once per block, so an interrupt is noticed within at most kMelBlockFrames frames.
    ZEMBREL_TRY(interrupt::check());
    const auto t0 = Clock::now();
    block.window(samples, first, count, hop, window);
    const auto t1 = Clock::now();
    block.transform(*fft, count);
    const auto t2 = Clock::now();
    block.mel(bands, values);
    sink(first, count, values);
    times.windowing += t1 - t0;
    times.transform += t2 - t1;
    // Read after the sink returns, so the time to store the block counts as mel time.
    times.mel += Clock::now() - t2;
  }
  return times;
}

namespace {

// The frames in pieces of kFramesPerTask, each piece its own mel_power_frames: every frame's
// values are computed alone, so the pieces give the bits of one pass.
Result<StftTimes> mel_power_frames_parallel(std::span<const float> samples, const AudioPreprocessConfig& config,
                                            const MelFilterbank& filterbank, std::size_t n_frames,
                                            const ParallelFor& parallel, MelTensor& tensor) {
  // Rounded up, so the last piece may hold fewer frames.
  const std::size_t tasks = (n_frames + kFramesPerTask - 1) / kFramesPerTask;
  std::vector<Result<StftTimes>> times(tasks, StftTimes{});
  // An exception (an allocation that failed) reaches the caller as on one thread.
  std::vector<std::exception_ptr> thrown(tasks);
  // An exception is caught inside the piece and stored, so it does not escape into whatever runs
  // the pieces.
  parallel(tasks, [&](std::size_t t) {
    const std::size_t first = t * kFramesPerTask;
    const std::size_t count = std::min(kFramesPerTask, n_frames - first);
    // Exactly the samples that yield count frames: two frames with hop 320 and n_fft 1024 need 320
    // + 1024 = 1344. Neighbouring pieces overlap in samples when n_fft exceeds the hop, but not in
    // frames.
    const std::span<const float> piece =
        samples.subspan(first * config.hop_length, (count - 1) * config.hop_length + config.n_fft);
    try {
      times[t] = mel_power_frames(piece, config, filterbank,
                                  [&](std::size_t block, std::size_t frames, std::span<const float> values) {
                                    // The block index counts from the start of the piece, so the
                                    // piece's first frame is added to reach the tensor's column.
                                    store_block(tensor, first + block, frames, values);
                                  });
    } catch (...) {
      thrown[t] = std::current_exception();
    }
  });
  StftTimes total;
  // Scanned in piece order, so the earliest failing piece decides what the caller sees. The times
  // are summed over pieces and can exceed the elapsed time.
  for (std::size_t t = 0; t < tasks; ++t) {
    if (thrown[t]) std::rethrow_exception(thrown[t]);
    Result<StftTimes>& piece = times[t];
    if (!piece) return std::move(piece).error();
    total.windowing += piece->windowing;
    total.transform += piece->transform;
    total.mel += piece->mel;
  }
  return total;
}

}  // namespace

// Validation and the size check come before the allocation. The source rate matters only for the
// high-frequency fill; the samples are expected at config.sample_rate already.
Result<MelTensor> mel_spectrogram(std::span<const float> samples, std::uint32_t source_rate,
                                  const AudioPreprocessConfig& config, const MelFilterbank& filterbank,
                                  const ParallelFor* parallel) {
  ZEMBREL_TRY(config.validate());
  ZEMBREL_TRY(check_filterbank(filterbank, config));
  const std::size_t n_frames = stft_frame_count(samples.size(), config.n_fft, config.hop_length);
  const std::size_t n_mels = filterbank.n_mels;
  ZEMBREL_TRY(checked_audio_values(n_mels, n_frames, "a log-mel spectrogram", ErrorKind::AudioPreprocess));
  const auto allocation_start = Clock::now();
  MelTensor tensor{{}, n_mels, n_frames};
  // Must come before resize(), which would otherwise make the allocation itself.
  reserve_huge(tensor.values, n_mels * n_frames);
  tensor.values.resize(n_mels * n_frames);
  const auto allocation = Clock::now() - allocation_start;
  // One piece's worth of frames or fewer stays on the calling thread, as there is nothing to
  // divide.
  const bool spread = parallel != nullptr && *parallel && n_frames > kFramesPerTask;
  ZEMBREL_ASSIGN(const StftTimes times,
                 spread ? mel_power_frames_parallel(samples, config, filterbank, n_frames, *parallel, tensor)
                        : mel_power_frames(samples, config, filterbank,
                                           [&](std::size_t first, std::size_t count, std::span<const float> values) {
                                             store_block(tensor, first, count, values);
                                           }));
  ZEMBREL_INFO(kPreprocessAudioTarget, log_field("stage", "audio.preprocess.window_frame"),
               log_field("duration_ns", nanos(times.windowing)), log_field("n_frames", n_frames));
  ZEMBREL_INFO(kPreprocessAudioTarget, log_field("stage", "audio.preprocess.fft"),
               log_field("duration_ns", nanos(times.transform)), log_field("n_frames", n_frames));
  // Samples shorter than n_fft reach this point with an empty tensor, after the window and FFT
  // stages have been logged with zero frames.
  if (n_frames == 0) return preprocess_error("Audio segment too short for STFT");
  ZEMBREL_INFO(kPreprocessAudioTarget, log_field("stage", "audio.preprocess.mel_gemm"),
               log_field("duration_ns", nanos(allocation + times.mel)), log_field("n_mels", n_mels),
               log_field("n_frames", n_frames));

  const auto db_start = Clock::now();
  power_to_db(tensor.values, config.top_db, parallel);
  // power_to_db() returns nothing, so this check is what keeps a half-converted tensor from being
  // returned after an interrupt.
  ZEMBREL_TRY(interrupt::check());
  ZEMBREL_INFO(kPreprocessAudioTarget, log_field("stage", "audio.preprocess.power_to_db"),
               log_field("duration_ns", nanos(Clock::now() - db_start)), log_field("n_values", tensor.values.size()));
  // Only audio raised from a lower rate lacks content in the upper bands; at an equal or higher
  // source rate they are left untouched.
  if (config.fill_highfreq && source_rate < config.sample_rate) {
    const auto fill_start = Clock::now();
    apply_fill_highfreq(tensor.values, n_mels, n_frames, source_rate, config);
    ZEMBREL_INFO(kPreprocessAudioTarget, log_field("stage", "audio.preprocess.fill_highfreq"),
                 log_field("duration_ns", nanos(Clock::now() - fill_start)), log_field("orig_sr", source_rate),
                 log_field("target_sr", config.sample_rate));
  }
  return tensor;
}

// Validates before loading, so a zero sample rate is refused without touching the input.
Result<LoadedAudio> load_audio(const AudioInput& input, const AudioPreprocessConfig& config,
                               const ParallelFor* parallel) {
  ZEMBREL_TRY(config.validate());
  return load_audio_at_sample_rate(input, config.sample_rate, parallel);
}

}  // namespace zembrel
