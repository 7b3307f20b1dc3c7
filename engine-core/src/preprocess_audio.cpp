#include "zembrel/core/preprocess_audio.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <string>
#include <type_traits>
#include <variant>

#include "huge_pages.h"
#include "zembrel/core/resample_fft.h"
#include "zembrel/core/resample_sinc.h"
#include "zembrel/core/wav_reader.h"
#include "zembrel/types/log.h"

namespace zembrel {
namespace {

using Clock = std::chrono::steady_clock;

using Sink = std::function<void(std::span<const float>)>;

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

std::uint64_t nanos(Clock::duration d) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}

float duration_of(std::size_t count, std::uint32_t rate) { return static_cast<float>(count) / static_cast<float>(rate); }

// Appends `count` values to `out` and returns where they start, for the loops below to fill.
float* grow(std::vector<float>& out, std::size_t count) {
  const std::size_t at = out.size();
  out.resize(at + count);
  return out.data() + at;
}

// `blocks` means of `factor` values each; a factor known at compile time lets the loop vectorise.
template <typename Factor>
void block_means(const float* src, std::size_t blocks, Factor factor, float* dst) {
  const auto divisor = static_cast<float>(factor);
  for (std::size_t b = 0; b < blocks; ++b) {
    float sum = 0.0f;
    for (std::uint32_t k = 0; k < factor; ++k) sum += src[b * factor + k];
    dst[b] = sum / divisor;
  }
}

template <std::uint32_t F>
using Factor = std::integral_constant<std::uint32_t, F>;

// Means of consecutive blocks of `factor`; a block may straddle two pieces.
class BlockMeans {
 public:
  explicit BlockMeans(std::uint32_t factor) : factor_(factor), divisor_(static_cast<float>(factor)) {}

  static std::size_t output_length(std::size_t n, std::uint32_t factor) { return n / factor + (n % factor != 0); }

  std::uint32_t factor() const noexcept { return factor_; }

  void push(std::span<const float> in, std::vector<float>& out) {
    std::size_t i = 0;
    for (; filled_ > 0 && i < in.size(); ++i) add(in[i], out);
    const std::size_t blocks = (in.size() - i) / factor_;
    means_into(in.data() + i, blocks, grow(out, blocks));
    for (i += blocks * factor_; i < in.size(); ++i) add(in[i], out);
  }

  // The means of a piece that starts on a block: a shorter block can only end the input,
  // and is divided by its own length as finish() does.
  void piece_into(std::span<const float> in, float* dst) const {
    const std::size_t blocks = in.size() / factor_;
    means_into(in.data(), blocks, dst);
    const std::size_t rest = in.size() - blocks * factor_;
    if (rest == 0) return;
    float sum = 0.0f;
    for (std::size_t k = 0; k < rest; ++k) sum += in[blocks * factor_ + k];
    dst[blocks] = sum / static_cast<float>(rest);
  }

  // A shorter last block is divided by its own length.
  void finish(std::vector<float>& out) {
    if (filled_ > 0) out.push_back(sum_ / static_cast<float>(filled_));
    sum_ = 0.0f;
    filled_ = 0;
  }

 private:
  void means_into(const float* src, std::size_t blocks, float* dst) const {
    switch (factor_) {
      case 2: block_means(src, blocks, Factor<2>{}, dst); break;
      case 3: block_means(src, blocks, Factor<3>{}, dst); break;
      case 4: block_means(src, blocks, Factor<4>{}, dst); break;
      case 6: block_means(src, blocks, Factor<6>{}, dst); break;
      default: block_means(src, blocks, factor_, dst); break;
    }
  }

  void add(float v, std::vector<float>& out) {
    sum_ += v;
    if (++filled_ < factor_) return;
    out.push_back(sum_ / divisor_);
    sum_ = 0.0f;
    filled_ = 0;
  }

  std::uint32_t factor_;
  float divisor_;
  float sum_ = 0.0f;
  std::uint32_t filled_ = 0;
};

Result<std::size_t> upsampled_length(std::size_t n, std::uint32_t factor) {
  std::size_t total = 0;
  if (__builtin_mul_overflow(n, std::size_t{factor}, &total))
    return Error::of(ErrorKind::AudioResample,
                     std::to_string(n) + " samples times " + std::to_string(factor) + " overflow the output length");
  return total;
}

// `factor` linear steps from each sample towards the next; the last sample is repeated.
class LinearSteps {
 public:
  explicit LinearSteps(std::uint32_t factor) : steps_(factor), rests_(factor) {
    for (std::uint32_t k = 0; k < factor; ++k) {
      steps_[k] = static_cast<float>(k) / static_cast<float>(factor);
      rests_[k] = 1.0f - steps_[k];
    }
  }

  void push(std::span<const float> in, std::vector<float>& out) {
    if (in.empty()) return;
    if (!started_) {
      previous_ = in.front();
      started_ = true;
      in = in.subspan(1);
    }
    const std::size_t factor = steps_.size();
    float* dst = grow(out, in.size() * factor);
    for (const float b : in) {
      const float a = previous_;
      for (std::size_t k = 0; k < factor; ++k) {
        const float from_b = b * steps_[k];
        const float from_a = a * rests_[k];
        dst[k] = from_b + from_a;
      }
      dst += factor;
      previous_ = b;
    }
  }

  void finish(std::vector<float>& out) {
    if (started_) out.insert(out.end(), steps_.size(), previous_);
  }

 private:
  std::vector<float> steps_;  // k / factor
  std::vector<float> rests_;  // 1 - k / factor
  float previous_ = 0.0f;
  bool started_ = false;
};

struct Unchanged {
  void push(std::span<const float> in, std::vector<float>& out) { out.insert(out.end(), in.begin(), in.end()); }
  void finish(std::vector<float>&) {}
};

// The mono resampler for one pair of rates, fed piece by piece, with the exact length
// of its output for a known input length.
class MonoResampler {
 public:
  static Result<MonoResampler> create(std::uint32_t from, std::uint32_t to, std::size_t n) {
    if (from == to) return MonoResampler(Unchanged{}, n);
    if (to < from && from % to == 0) return MonoResampler(BlockMeans(from / to), BlockMeans::output_length(n, from / to));
    if (from < to && to % from == 0) {
      ZEMBREL_ASSIGN(const std::size_t total, upsampled_length(n, to / from));
      return MonoResampler(LinearSteps(to / from), total);
    }
    ZEMBREL_ASSIGN(FftResampleStream stream, FftResampleStream::create(from, to));
    const std::size_t total = stream.output_length(n);
    return MonoResampler(std::move(stream), total);
  }

  std::size_t output_length() const noexcept { return output_length_; }
  void push(std::span<const float> in, std::vector<float>& out) {
    std::visit([&](auto& r) { r.push(in, out); }, resampler_);
  }
  void finish(std::vector<float>& out) {
    std::visit([&](auto& r) { r.finish(out); }, resampler_);
  }

  // Input samples per output block when pieces that start on a block can be resampled apart
  // (the outputs of input sample i start at i / block); 0 when the resampler carries state.
  std::uint32_t piece_block() const noexcept {
    if (std::holds_alternative<Unchanged>(resampler_)) return 1;
    if (const auto* means = std::get_if<BlockMeans>(&resampler_)) return means->factor();
    return 0;
  }
  // The outputs of a piece starting on a block, into dst; only when piece_block() > 0.
  void piece_into(std::span<const float> in, float* dst) const {
    if (const auto* means = std::get_if<BlockMeans>(&resampler_)) return means->piece_into(in, dst);
    std::copy(in.begin(), in.end(), dst);
  }

 private:
  using Variant = std::variant<Unchanged, BlockMeans, LinearSteps, FftResampleStream>;
  MonoResampler(Variant resampler, std::size_t output_length)
      : resampler_(std::move(resampler)), output_length_(output_length) {}

  Variant resampler_;
  std::size_t output_length_;
};

// Samples held whole, fed as one piece.
template <class Resampler>
std::vector<float> resample_at_once(Resampler& resampler, std::span<const float> samples, std::size_t output_length) {
  std::vector<float> out;
  reserve_huge(out, output_length);
  resampler.push(samples, out);
  resampler.finish(out);
  return out;
}

Result<std::vector<float>> resample_whole(std::span<const float> samples, std::uint32_t from, std::uint32_t to) {
  ZEMBREL_ASSIGN(MonoResampler resampler, MonoResampler::create(from, to, samples.size()));
  return resample_at_once(resampler, samples, resampler.output_length());
}

// 16-bit files are read as one stretch of blocks and worded as a block read.
WavReader::Texts mono_texts(const WavFormat& format) {
  const bool block = format.kind == WavSampleKind::Int && format.bits_per_sample == 16 && format.bytes_per_sample == 2;
  return block ? WavReader::Texts::BlockRead : WavReader::Texts::Reader;
}

// The mono sample count of an opened stream, refused before anything is allocated when the
// declared data is not in the file.
Result<std::size_t> mono_frames(WavReader& reader) {
  ZEMBREL_TRY(reader.check_data(mono_texts(reader.format())));
  return static_cast<std::size_t>(reader.samples_left() / reader.format().channels);
}

// Each frame of `channels` samples into their mean.
void mix_frames(std::span<const float> piece, std::size_t channels, float* mono) {
  const auto divisor = static_cast<float>(channels);
  for (std::size_t f = 0; f < piece.size() / channels; ++f) {
    float sum = 0.0f;
    for (std::size_t c = 0; c < channels; ++c) sum += piece[f * channels + c];
    mono[f] = sum / divisor;
  }
}

// Every frame of C samples mixed into their mean, handed on piece by piece.
Result<void> read_mono(WavReader& reader, const Sink& sink) {
  const std::size_t channels = reader.format().channels;
  const WavReader::Texts texts = mono_texts(reader.format());
  if (channels == 1) return reader.read_all(texts, sink);
  std::vector<float> mono;
  return reader.read_all(texts, [&](std::span<const float> piece) {
    mono.resize(piece.size() / channels);
    mix_frames(piece, channels, mono.data());
    sink(mono);
  });
}

Result<void> check_memory_samples(const AudioInput::Samples& input) {
  if (!all_finite(input.samples)) return decode_error("raw audio samples must be finite");
  return check_source_rate(input.sample_rate);
}

Result<DecodedAudio> decode_samples(const AudioInput::Samples& input) {
  ZEMBREL_TRY(check_memory_samples(input));
  return DecodedAudio{input.samples, input.sample_rate};
}

void log_decode(Clock::duration took, std::size_t samples, std::uint32_t rate) {
  ZEMBREL_INFO(kPreprocessAudioTarget, log_field("stage", "audio.decode"), log_field("duration_ns", nanos(took)),
               log_field("samples", samples), log_field("sample_rate", rate));
}

void log_resample(Clock::duration took, std::uint32_t from, std::uint32_t to, std::size_t out_samples) {
  ZEMBREL_INFO(kPreprocessAudioTarget, log_field("stage", "audio.resample"), log_field("duration_ns", nanos(took)),
               log_field("from_sr", from), log_field("to_sr", to), log_field("out_samples", out_samples));
}

LoadedAudio loaded(std::vector<float> samples, std::uint32_t from, std::uint32_t to) {
  const float duration = duration_of(samples.size(), to);
  return LoadedAudio{std::move(samples), to, duration, from};
}

Result<LoadedAudio> load_samples_at_rate(const AudioInput::Samples& input, std::uint32_t target_rate) {
  const auto decode_start = Clock::now();
  ZEMBREL_TRY(check_memory_samples(input));
  log_decode(Clock::now() - decode_start, input.samples.size(), input.sample_rate);
  const auto resample_start = Clock::now();
  ZEMBREL_ASSIGN(std::vector<float> samples, input.sample_rate == target_rate
                                                 ? Result<std::vector<float>>(input.samples)
                                                 : resample_whole(input.samples, input.sample_rate, target_rate));
  log_resample(Clock::now() - resample_start, input.sample_rate, target_rate, samples.size());
  return loaded(std::move(samples), input.sample_rate, target_rate);
}

// Recordings shorter than this are decoded on the calling thread alone.
constexpr std::size_t kSpreadFrames = std::size_t{1} << 18;
// Mixed samples of one piece, which holds whole blocks of whole frames: the reader's pieces
// are no longer while a block of frames fits in one.
constexpr std::size_t kSpreadPiece = kWavPieceSamples;

bool spreads(const MonoResampler& resampler, std::size_t channels, std::size_t frames, const ParallelFor* parallel) {
  const std::size_t block = resampler.piece_block();
  return block > 0 && block * channels <= kSpreadPiece && frames >= kSpreadFrames && parallel != nullptr && *parallel;
}

// Decoding, mixing and resampling spread over `parallel`, piece by piece: each output
// comes from its own block of samples, so one thread and many give the same bits. The events'
// times are summed over the threads.
Result<LoadedAudio> load_spread(WavReader& reader, const MonoResampler& resampler, std::uint32_t target_rate,
                                std::size_t frames, const ParallelFor& parallel, Clock::time_point decode_start) {
  const std::uint32_t source_rate = reader.format().sample_rate;
  const std::size_t channels = reader.format().channels;
  const std::uint32_t block = resampler.piece_block();
  std::vector<float> samples;
  reserve_huge(samples, resampler.output_length());
  samples.resize(resampler.output_length());
  const Clock::duration opened = Clock::now() - decode_start;
  // Every piece of work timed: what the resampler did not take of it was decoding.
  std::atomic<std::int64_t> busy_ns{0};
  std::atomic<std::int64_t> resampling_ns{0};
  const ParallelFor timed = [&](std::size_t count, const std::function<void(std::size_t)>& work) {
    parallel(count, [&](std::size_t item) {
      const auto start = Clock::now();
      work(item);
      busy_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
    });
  };
  ZEMBREL_TRY(reader.read_all_spread(mono_texts(reader.format()), block, timed,
                                     [&](std::uint64_t first, std::span<const float> piece) {
    std::array<float, kSpreadPiece> mixed;
    std::span<const float> mono = piece;
    if (channels > 1) {
      mono = std::span<const float>(mixed.data(), piece.size() / channels);
      mix_frames(piece, channels, mixed.data());
    }
    const auto start = Clock::now();
    resampler.piece_into(mono, samples.data() + first / channels / block);
    resampling_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
  }));
  const std::chrono::nanoseconds resampling(resampling_ns.load());
  log_decode(opened + std::chrono::nanoseconds(busy_ns.load()) - resampling, frames, source_rate);
  log_resample(resampling, source_rate, target_rate, samples.size());
  return loaded(std::move(samples), source_rate, target_rate);
}

// Decoding and resampling run together, piece by piece, so the recording at its own rate
// is never held whole. The decode event carries the time outside the resampler, the
// resample event the time inside it.
Result<LoadedAudio> load_file_at_rate(const std::filesystem::path& path, std::uint32_t target_rate,
                                      const ParallelFor* parallel) {
  const auto decode_start = Clock::now();
  ZEMBREL_ASSIGN(WavReader reader, WavReader::open(path));
  ZEMBREL_ASSIGN(const std::size_t frames, mono_frames(reader));
  const std::uint32_t source_rate = reader.format().sample_rate;
  // A resampler that cannot be built still lets decoding finish first: its errors come before.
  Result<MonoResampler> resampler = source_rate == 0 ? Result<MonoResampler>(check_source_rate(0).error())
                                                     : MonoResampler::create(source_rate, target_rate, frames);
  if (resampler && spreads(*resampler, reader.format().channels, frames, parallel))
    return load_spread(reader, *resampler, target_rate, frames, *parallel, decode_start);
  std::vector<float> samples;
  if (resampler) reserve_huge(samples, resampler->output_length());
  Clock::duration resampling{};
  ZEMBREL_TRY(read_mono(reader, [&](std::span<const float> piece) {
    if (!resampler) return;
    const auto start = Clock::now();
    resampler->push(piece, samples);
    resampling += Clock::now() - start;
  }));
  ZEMBREL_TRY(check_source_rate(source_rate));
  log_decode(Clock::now() - decode_start - resampling, frames, source_rate);
  if (!resampler) return resampler.error();
  const auto finish_start = Clock::now();
  resampler->finish(samples);
  resampling += Clock::now() - finish_start;
  log_resample(resampling, source_rate, target_rate, samples.size());
  return loaded(std::move(samples), source_rate, target_rate);
}

}  // namespace

Result<DecodedAudio> decode_wav_mono(WavReader& reader) {
  ZEMBREL_ASSIGN(const std::size_t frames, mono_frames(reader));
  std::vector<float> mono;
  reserve_huge(mono, frames);
  ZEMBREL_TRY(read_mono(reader, [&](std::span<const float> piece) { mono.insert(mono.end(), piece.begin(), piece.end()); }));
  ZEMBREL_TRY(check_source_rate(reader.format().sample_rate));
  return DecodedAudio{std::move(mono), reader.format().sample_rate};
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
  BlockMeans means(factor);
  return resample_at_once(means, samples, BlockMeans::output_length(samples.size(), factor));
}

Result<std::vector<float>> upsample_linear(std::span<const float> samples, std::uint32_t factor) {
  ZEMBREL_ASSIGN(const std::size_t total, upsampled_length(samples.size(), factor));
  LinearSteps steps(factor);
  return resample_at_once(steps, samples, total);
}

Result<LoadedAudio> load_audio_at_sample_rate(const AudioInput& input, std::uint32_t target_rate,
                                              const ParallelFor* parallel) {
  ZEMBREL_TRY(check_target_rate(target_rate));
  if (const auto* samples = std::get_if<AudioInput::Samples>(&input.form)) return load_samples_at_rate(*samples, target_rate);
  return load_file_at_rate(std::get<AudioInput::Path>(input.form).path, target_rate, parallel);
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
    ZEMBREL_TRY(reader.check_data());
    // Each channel filled piece by piece: the interleaved recording is never held whole beside them.
    const std::size_t count = reader.format().channels;
    const auto frames = static_cast<std::size_t>(reader.samples_left() / count);
    loaded.channels.resize(count);
    for (std::vector<float>& channel : loaded.channels) reserve_huge(channel, frames);
    bool finite = true;
    ZEMBREL_TRY(reader.read_all(WavReader::Texts::Reader, [&](std::span<const float> piece) {
      finite = finite && all_finite(piece);
      if (count == 1) {
        loaded.channels[0].insert(loaded.channels[0].end(), piece.begin(), piece.end());
        return;
      }
      for (std::size_t c = 0; c < count; ++c) {
        std::vector<float>& channel = loaded.channels[c];
        for (std::size_t i = c; i < piece.size(); i += count) channel.push_back(piece[i]);
      }
    }));
    if (!finite) return decode_error("decoded WAV contains non-finite samples");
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
