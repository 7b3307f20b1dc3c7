// Recordings decoded into 32-bit float samples and brought to the rate a model expects.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "zembrel/core/parallel_for.h"
#include "zembrel/core/wav_reader.h"
#include "zembrel/types/result.h"
#include "zembrel/types/types.h"

namespace zembrel {

inline constexpr std::string_view kPreprocessAudioTarget = "zembrel_engine_core::preprocess_audio";

// Mono samples at the rate they were recorded.
struct DecodedAudio {
  std::vector<float> samples;
  std::uint32_t sample_rate = 0;
};

struct LoadedAudio {
  std::vector<float> samples;  // mono, at sample_rate
  std::uint32_t sample_rate = 0;
  float duration_s = 0.0f;
  std::uint32_t original_sample_rate = 0;
};

struct LoadedAudioChannels {
  // In the file's channel order, all of one length, at sample_rate.
  std::vector<std::vector<float>> channels;
  std::uint32_t sample_rate = 0;
  float duration_s = 0.0f;
  std::uint32_t original_sample_rate = 0;
};

// Mono at the recording's own rate: in-memory samples must be finite; a file's channels are
// averaged frame by frame. Float files pass through unchecked.
Result<DecodedAudio> decode_audio_input(const AudioInput& input);
// The same for an opened WAV stream (also the entry for bytes in memory).
Result<DecodedAudio> decode_wav_mono(WavReader& reader);
// Every sample of an opened stream in file order, integers scaled, floats as stored.
Result<std::vector<float>> decode_wav_channels(WavReader& reader);

// Mono at `target_rate`: equal rates as they are, integer ratios by block means or linear
// interpolation, any other ratio through the FFT resampler. Logs "audio.decode" and
// "audio.resample". A file's decoding, mixing and equal-rate or block-mean resampling are
// spread over `parallel` when given, with the same bits as on one thread.
Result<LoadedAudio> load_audio_at_sample_rate(const AudioInput& input, std::uint32_t target_rate,
                                              const ParallelFor* parallel = nullptr);
// Every channel at `target_rate` through its own windowed-sinc converter, cut to the
// shortest; every decoded sample must be finite.
Result<LoadedAudioChannels> load_audio_channels_at_sample_rate(const AudioInput& input, std::uint32_t target_rate);

// Integer-ratio paths. `factor` >= 2.
// Means of consecutive blocks of `factor` (a shorter last block by its own length).
std::vector<float> downsample_block_means(std::span<const float> samples, std::uint32_t factor);
// `factor` linear steps between neighbours, then the last sample `factor` times.
Result<std::vector<float>> upsample_linear(std::span<const float> samples, std::uint32_t factor);

}  // namespace zembrel
