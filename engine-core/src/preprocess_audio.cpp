#include "zembrel/core/preprocess_audio.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>

#include "zembrel/core/resample_fft.h"
#include "zembrel/core/resample_sinc.h"
#include "zembrel/types/log.h"

namespace zembrel {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kMixFrames = 16384;

Error decode_error(std::string_view text) { return Error::of(ErrorKind::AudioDecode, text); }

Result<void> check_target_rate(std::uint32_t target_rate) {
  if (target_rate == 0) return invalid_manifest("target_sample_rate must be greater than 0");
  return Ok{};
}

Result<void> check_source_rate(std::uint32_t rate) {
  if (rate == 0) return decode_error("audio sample_rate must be greater than 0");
  return Ok{};
}

bool all_finite(std::span<const float> samples) {
  return std::all_of(samples.begin(), samples.end(), [](float v) { return std::isfinite(v); });
}

std::uint64_t nanos_since(Clock::time_point start) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
}

float duration_of(std::size_t count, std::uint32_t rate) { return static_cast<float>(count) / static_cast<float>(rate); }

// Reads the whole stream mixing each frame of C samples into their mean, chunk by chunk.
Result<std::vector<float>> read_mixed(WavReader& reader, WavReader::Texts texts) {
  const std::size_t channels = reader.format().channels;
  const auto frames = static_cast<std::size_t>(reader.samples_left() / channels);
  // Refused before anything is allocated: the declared data must be in the file.
  ZEMBREL_TRY(reader.check_data(texts));
  // Filled by appending converted chunks, so every page is touched once.
  std::vector<float> mono;
  mono.reserve(frames);
  std::vector<float> interleaved(std::min(frames, kMixFrames) * channels);
  const float divisor = static_cast<float>(channels);
  for (std::size_t done = 0; done < frames;) {
    const std::size_t count = std::min(frames - done, kMixFrames);
    ZEMBREL_TRY(reader.read_samples(std::span(interleaved).first(count * channels), texts));
    if (channels == 1) {
      mono.insert(mono.end(), interleaved.begin(), interleaved.begin() + static_cast<std::ptrdiff_t>(count));
    } else {
      for (std::size_t f = 0; f < count; ++f) {
        float sum = 0.0f;
        for (std::size_t c = 0; c < channels; ++c) sum += interleaved[f * channels + c];
        mono.push_back(sum / divisor);
      }
    }
    done += count;
  }
  return mono;
}

Result<DecodedAudio> decode_samples(const AudioInput::Samples& input) {
  if (!all_finite(input.samples)) return decode_error("raw audio samples must be finite");
  DecodedAudio decoded{input.samples, input.sample_rate};
  ZEMBREL_TRY(check_source_rate(decoded.sample_rate));
  return decoded;
}

Result<std::vector<float>> resample_mono(std::vector<float> samples, std::uint32_t from, std::uint32_t to) {
  if (from == to) return samples;
  if (to < from && from % to == 0) return downsample_block_means(samples, from / to);
  if (from < to && to % from == 0) return upsample_linear(samples, to / from);
  return resample_fft(samples, from, to);
}

}  // namespace

Result<DecodedAudio> decode_wav_mono(WavReader& reader) {
  const WavFormat& format = reader.format();
  // 16-bit files are read as one stretch of blocks and worded as a block read.
  const bool block = format.kind == WavSampleKind::Int && format.bits_per_sample == 16 && format.bytes_per_sample == 2;
  ZEMBREL_ASSIGN(std::vector<float> mono,
                 read_mixed(reader, block ? WavReader::Texts::BlockRead : WavReader::Texts::Reader));
  ZEMBREL_TRY(check_source_rate(format.sample_rate));
  return DecodedAudio{std::move(mono), format.sample_rate};
}

Result<DecodedAudio> decode_audio_input(const AudioInput& input) {
  if (const auto* samples = std::get_if<AudioInput::Samples>(&input.form)) return decode_samples(*samples);
  ZEMBREL_ASSIGN(WavReader reader, WavReader::open(std::get<AudioInput::Path>(input.form).path));
  return decode_wav_mono(reader);
}

Result<std::vector<float>> decode_wav_channels(WavReader& reader) {
  ZEMBREL_TRY(reader.check_data());
  std::vector<float> samples(static_cast<std::size_t>(reader.samples_left()));
  ZEMBREL_TRY(reader.read_samples(samples));
  return samples;
}

std::vector<float> downsample_block_means(std::span<const float> samples, std::uint32_t factor) {
  std::vector<float> out;
  out.reserve(samples.size() / factor + 1);
  const auto divisor = static_cast<float>(factor);
  const std::size_t full = samples.size() / factor;
  for (std::size_t b = 0; b < full; ++b) {
    const float* block = samples.data() + b * factor;
    float sum = 0.0f;
    for (std::uint32_t i = 0; i < factor; ++i) sum += block[i];
    out.push_back(sum / divisor);
  }
  // A shorter last block is divided by its own length.
  if (const std::size_t rest = samples.size() - full * factor; rest > 0) {
    float sum = 0.0f;
    for (std::size_t i = full * factor; i < samples.size(); ++i) sum += samples[i];
    out.push_back(sum / static_cast<float>(rest));
  }
  return out;
}

Result<std::vector<float>> upsample_linear(std::span<const float> samples, std::uint32_t factor) {
  std::size_t total = 0;
  if (__builtin_mul_overflow(samples.size(), std::size_t{factor}, &total))
    return Error::of(ErrorKind::AudioResample, std::to_string(samples.size()) + " samples times " +
                                                   std::to_string(factor) + " overflow the output length");
  std::vector<float> out;
  out.reserve(total);
  if (samples.empty()) return out;
  std::vector<float> steps(factor);
  for (std::uint32_t k = 0; k < factor; ++k) steps[k] = static_cast<float>(k) / static_cast<float>(factor);
  for (std::size_t i = 0; i + 1 < samples.size(); ++i) {
    const float a = samples[i], b = samples[i + 1];
    for (const float f : steps) {
      const float from_b = b * f;
      const float from_a = a * (1.0f - f);
      out.push_back(from_b + from_a);
    }
  }
  out.insert(out.end(), factor, samples.back());
  return out;
}

Result<LoadedAudio> load_audio_at_sample_rate(const AudioInput& input, std::uint32_t target_rate) {
  ZEMBREL_TRY(check_target_rate(target_rate));
  const auto decode_start = Clock::now();
  ZEMBREL_ASSIGN(DecodedAudio decoded, decode_audio_input(input));
  ZEMBREL_INFO(kPreprocessAudioTarget, log_field("stage", "audio.decode"),
               log_field("duration_ns", nanos_since(decode_start)), log_field("samples", decoded.samples.size()),
               log_field("sample_rate", decoded.sample_rate));

  const auto resample_start = Clock::now();
  const std::uint32_t source_rate = decoded.sample_rate;
  ZEMBREL_ASSIGN(std::vector<float> samples, resample_mono(std::move(decoded.samples), source_rate, target_rate));
  ZEMBREL_INFO(kPreprocessAudioTarget, log_field("stage", "audio.resample"),
               log_field("duration_ns", nanos_since(resample_start)), log_field("from_sr", source_rate),
               log_field("to_sr", target_rate), log_field("out_samples", samples.size()));
  const float duration = duration_of(samples.size(), target_rate);
  return LoadedAudio{std::move(samples), target_rate, duration, source_rate};
}

Result<LoadedAudioChannels> load_audio_channels_at_sample_rate(const AudioInput& input, std::uint32_t target_rate) {
  ZEMBREL_TRY(check_target_rate(target_rate));
  LoadedAudioChannels loaded;
  loaded.sample_rate = target_rate;
  if (const auto* memory = std::get_if<AudioInput::Samples>(&input.form)) {
    ZEMBREL_ASSIGN(DecodedAudio decoded, decode_samples(*memory));
    loaded.original_sample_rate = decoded.sample_rate;
    loaded.channels.push_back(std::move(decoded.samples));
  } else {
    ZEMBREL_ASSIGN(WavReader reader, WavReader::open(std::get<AudioInput::Path>(input.form).path));
    ZEMBREL_ASSIGN(const std::vector<float> interleaved, decode_wav_channels(reader));
    if (!all_finite(interleaved)) return decode_error("decoded WAV contains non-finite samples");
    const std::size_t count = reader.format().channels;
    loaded.channels.assign(count, std::vector<float>(interleaved.size() / count));
    for (std::size_t i = 0; i < interleaved.size(); ++i) loaded.channels[i % count][i / count] = interleaved[i];
    ZEMBREL_TRY(check_source_rate(reader.format().sample_rate));
    loaded.original_sample_rate = reader.format().sample_rate;
  }
  if (loaded.original_sample_rate != target_rate) {
    for (std::vector<float>& channel : loaded.channels) {
      if (channel.empty()) continue;
      ZEMBREL_ASSIGN(channel, resample_sinc(channel, loaded.original_sample_rate, target_rate));
    }
  }
  std::size_t shortest = loaded.channels.empty() ? 0 : loaded.channels.front().size();
  for (const std::vector<float>& channel : loaded.channels) shortest = std::min(shortest, channel.size());
  for (std::vector<float>& channel : loaded.channels) channel.resize(shortest);
  loaded.duration_s = duration_of(shortest, target_rate);
  return loaded;
}

}  // namespace zembrel
