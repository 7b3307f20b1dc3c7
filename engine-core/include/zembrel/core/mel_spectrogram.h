// The log-mel front end: settings, the Slaney mel filterbank, and one window of samples
// turned into a (1, 1, n_mels, n_frames) tensor of decibels, with the high-frequency fill.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "zembrel/core/preprocess_audio.h"
#include "zembrel/types/manifest_preprocess.h"
#include "zembrel/core/parallel_for.h"
#include "zembrel/types/result.h"

namespace zembrel {

struct AudioPreprocessConfig {
  std::uint32_t sample_rate = 0;
  std::uint32_t n_fft = 0;
  std::uint32_t hop_length = 0;
  std::uint32_t n_mels = 0;
  float fmin = 0.0f;
  float fmax = 0.0f;
  float top_db = 0.0f;
  bool fill_highfreq = false;

  static AudioPreprocessConfig from_manifest(const PreprocessMethod::MelSpectrogram& mel) noexcept;
  // AudioPreprocess errors, first failing rule wins.
  Result<void> validate() const;
};

// Slaney mel scale in single precision.
float hz_to_mel(float hz) noexcept;
float mel_to_hz(float mel) noexcept;

struct MelBand {
  // Weights from the band's first to its last non-zero bin; empty (start 0) for a band without any.
  std::vector<float> weights;
  std::size_t start = 0;
};

struct MelFilterbank {
  // n_mels x n_freqs, band-major.
  std::vector<float> weights;
  std::vector<MelBand> rows;
  std::size_t n_mels = 0;
  std::size_t n_freqs = 0;

  // Triangles between mel-spaced points, area-normalised (Slaney).
  static Result<MelFilterbank> create(const AudioPreprocessConfig& config);
};

// Band-major decibels: band m, frame f at m * n_frames + f; shaped (1, 1, n_mels, n_frames).
struct MelTensor {
  std::vector<float> values;
  std::size_t n_mels = 0;
  std::size_t n_frames = 0;
};

// Frames of n_fft samples every hop_length (no centring, no padding), symmetric Hann window,
// power, mel, decibels; the fill runs when enabled and `source_rate` is below the model rate.
// With `parallel`, its frames and decibels are spread over the caller's threads: the same bits
// as on one thread.
Result<MelTensor> mel_spectrogram(std::span<const float> samples, std::uint32_t source_rate,
                                  const AudioPreprocessConfig& config, const MelFilterbank& filterbank,
                                  const ParallelFor* parallel = nullptr);
// 10 log10(max(v, 1e-10)), then floored at the largest value minus top_db (four values at a time
// through glibc's vector log10f where the build has it: within a few units in the last place of
// power_db's).
void power_to_db(std::span<float> values, float top_db, const ParallelFor* parallel = nullptr);
// Overwrites the bands above source_rate / 2 - 2500 Hz with a low level of the other bands,
// then clamps everything to [-top_db, 20]; without bands on either side nothing changes.
void apply_fill_highfreq(std::span<float> values, std::size_t n_mels, std::size_t n_frames, std::uint32_t source_rate,
                         const AudioPreprocessConfig& config);

// Frames whose mel powers mel_power_frames hands on together.
inline constexpr std::size_t kMelBlockFrames = 8;

// Time spent in each step of the frames, summed over all of them.
struct StftTimes {
  std::chrono::steady_clock::duration windowing{};
  std::chrono::steady_clock::duration transform{};  // the FFT and the power
  std::chrono::steady_clock::duration mel{};        // the mel product and the sink
};

// Gets `count` frames from `first` on: band m of frame first + l at values[m * kMelBlockFrames + l].
using MelBlockSink = std::function<void(std::size_t first, std::size_t count, std::span<const float> values)>;

// The mel powers (before decibels) of every full frame of `samples` (symmetric Hann window,
// power re x re + im x im, each band's weights summed in increasing bin order), a block of
// frames at a time. The config and the filterbank must already have been checked against each
// other. Shared with the spectrogram picture, which streams a whole recording.
Result<StftTimes> mel_power_frames(std::span<const float> samples, const AudioPreprocessConfig& config,
                                   const MelFilterbank& filterbank, const MelBlockSink& sink);
// Frames of n_fft samples every hop_length that fit in n_samples.
std::size_t stft_frame_count(std::size_t n_samples, std::size_t n_fft, std::size_t hop_length) noexcept;
// Symmetric Hann window of n_fft points.
std::vector<float> symmetric_hann(std::uint32_t n_fft);
// 10 log10(max(power, 1e-10)), a NaN power giving the floor.
float power_db(float power) noexcept;
// Which bands the fill overwrites: those whose frequency lies above source_rate / 2 - 2500 Hz.
std::vector<bool> fill_highfreq_bands(std::size_t n_mels, std::uint32_t source_rate,
                                      const AudioPreprocessConfig& config);
// The rank (from 1) of the fill level among `count` reference values.
std::size_t fill_highfreq_rank(std::size_t count) noexcept;

// Validates the config, then decodes and resamples to its sample_rate (spread over `parallel`
// as load_audio_at_sample_rate does).
Result<LoadedAudio> load_audio(const AudioInput& input, const AudioPreprocessConfig& config,
                               const ParallelFor* parallel = nullptr);

}  // namespace zembrel
