// RIFF/WAVE reading: the header rules and the sample conversion of every format we accept
// (integer PCM of 8, 16, 24 and 32 bits, IEEE float, WAVE_FORMAT_EXTENSIBLE). Refusals are
// AudioDecode errors ("Failed to decode audio: {}") with the reader's texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "zembrel/core/byte_source.h"
#include "zembrel/core/parallel_for.h"
#include "zembrel/types/result.h"

namespace zembrel {

enum class WavSampleKind : std::uint8_t { Int, Float };

struct WavFormat {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  // The valid bits of an extensible header when it gives them, else the fmt chunk's.
  std::uint16_t bits_per_sample = 0;
  // block align / channels.
  std::uint16_t bytes_per_sample = 0;
  WavSampleKind kind = WavSampleKind::Int;
  // Samples of all channels to read: what the data chunk declares, or, when its size was
  // wrapped or left unknown (read_to_end), the whole frames up to the end of the file.
  std::uint64_t sample_count = 0;
  // The data chunk's own size in samples (RF64: the "ds64" size).
  std::uint64_t declared_sample_count = 0;
  bool read_to_end = false;
};

inline constexpr std::string_view kWavShortReadText = "Failed to read enough bytes.";
// Samples read_all and read_all_spread hand on at a time at most, whenever one frame (times
// the alignment) fits in it: a piece stays in the first-level cache.
inline constexpr std::size_t kWavPieceSamples = 4096;

// Reads the header (RIFF, or RF64 with its "ds64" sizes) up to the start of the "data"
// chunk's samples.
Result<WavFormat> read_wav_header(ByteSource& source);

// A WAVE stream positioned at its samples.
class WavReader {
 public:
  // How a read that runs out of data, or fails, is worded.
  enum class Texts : std::uint8_t {
    // The reader's own: "Failed to read enough bytes.", the system's text for a failed read.
    Reader,
    // A block read: "WAV data read: failed to fill whole buffer", "WAV data read: {}".
    BlockRead,
  };

  // Warns, naming the file, when the samples are read to its end instead of by the header.
  static Result<WavReader> open(const std::filesystem::path& path);
  // The format of a file's header, without a warning; no sample is read.
  static Result<WavFormat> probe(const std::filesystem::path& path);
  // Over bytes in memory, which must outlive the reader (a temporary vector does not compile).
  static Result<WavReader> from_bytes(std::span<const std::uint8_t> bytes);
  static Result<WavReader> from_bytes(std::vector<std::uint8_t>&& bytes) = delete;
  static Result<WavReader> from_source(std::unique_ptr<ByteSource> source);

  const WavFormat& format() const noexcept { return format_; }
  std::uint64_t samples_left() const noexcept { return samples_left_; }
  // Whether the samples left can be read at all: a supported sample format, and declared
  // data that fits in what the source still holds. Callers check before they allocate.
  Result<void> check_data(Texts texts = Texts::Reader) const;

  // The next out.size() samples (at most samples_left()) in file order: integers v as
  // v / 2^(bits - 1) in single precision, floats as stored.
  Result<void> read_samples(std::span<float> out, Texts texts = Texts::Reader);
  // Passes over the next `count` samples without converting them.
  Result<void> skip_samples(std::uint64_t count);
  // Every sample left, converted as by read_samples, handed on in pieces of whole frames
  // of a few thousand samples, so no buffer grows with the recording.
  Result<void> read_all(Texts texts, const std::function<void(std::span<const float>)>& sink);
  // The same samples converted side by side over `parallel`, in stretches read at their own
  // place (a file or bytes in memory) or one after another (any other source); sink(first,
  // piece) gets each piece (whole frames, a multiple of `align` frames but for the last, of a
  // few thousand samples) with the index of its first sample among those left. The sink is
  // called from several threads at once, never twice for one sample. The failed read of the
  // earliest stretch is the call's.
  Result<void> read_all_spread(Texts texts, std::size_t align, const ParallelFor& parallel,
                               const std::function<void(std::uint64_t, std::span<const float>)>& sink);

 private:
  // The bytes of the next `count` samples into `bytes`, failures worded by `texts`.
  Result<void> read_bytes(std::span<std::uint8_t> bytes, Texts texts);

  WavReader(std::unique_ptr<ByteSource> source, WavFormat format)
      : source_(std::move(source)), format_(format), samples_left_(format.sample_count) {}

  std::unique_ptr<ByteSource> source_;
  WavFormat format_;
  std::uint64_t samples_left_;
};

}  // namespace zembrel
