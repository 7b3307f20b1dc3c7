// The windowed-sinc asynchronous converter: 512 taps, 256 table points per sample interval
// with cubic interpolation between them, a Blackman-Harris-squared window, fed in chunks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "zembrel/types/result.h"

namespace zembrel {

inline constexpr std::size_t kSincTaps = 512;
inline constexpr std::size_t kSincChunk = 1024;

class SincResampler {
 public:
  // One channel from `from_hz` to `to_hz`; AudioResample for a rate of 0 or a ratio outside
  // [1/256, 256]. Cut off at 0.95 of the lower Nyquist frequency.
  static Result<SincResampler> create(std::uint32_t from_hz, std::uint32_t to_hz);
  ~SincResampler();
  SincResampler(SincResampler&&) noexcept;
  SincResampler& operator=(SincResampler&&) noexcept;

  // Output sample j is the input interpolated at j * from / to - 256: the converter is causal
  // and its output lags the input by half the taps, 256 source samples.
  void process(std::span<const float> in, std::vector<float>& out);
  // Feeds the zeros that let every output up to the end of the input (and its delay) out.
  void flush(std::vector<float>& out);

 private:
  struct State;
  explicit SincResampler(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// A whole channel: chunks of 1024, the rest as one partial chunk, a flush; then the first
// round(n * to / from) samples are kept ("sinc resampler produced {} samples, expected at
// least {}" if there are fewer).
Result<std::vector<float>> resample_sinc(std::span<const float> samples, std::uint32_t from_hz, std::uint32_t to_hz);

}  // namespace zembrel
