// The FFT-based synchronous resampler: fixed input chunks into fixed output chunks at an
// exact rational rate, filtered and interpolated in the frequency domain.
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "zembrel/core/fft.h"
#include "zembrel/types/result.h"

namespace zembrel {

// Longest chunk we build a resampler for: rates whose reduced ratio needs more are refused.
inline constexpr std::size_t kMaxResampleChunk = std::size_t{1} << 21;

class FftResampler {
 public:
  // One channel from `from_hz` to `to_hz` (different, both above 0). With g = gcd, chunks are
  // k * from/g in and k * to/g out, k = ceil(1024 / (to/g)) (the division in single precision).
  // AudioResample when a chunk would exceed kMaxResampleChunk.
  static Result<FftResampler> create(std::uint32_t from_hz, std::uint32_t to_hz);

  std::size_t input_chunk() const noexcept { return chunk_in_; }
  std::size_t output_chunk() const noexcept { return chunk_out_; }

  // in.size() == input_chunk(), out.size() == output_chunk(). The output lags the input by
  // half a chunk: input_chunk() / 2 input samples, output_chunk() / 2 output samples.
  void process(std::span<const float> in, std::span<float> out);

 private:
  FftResampler(std::size_t chunk_in, std::size_t chunk_out, RealFft forward, RealFft inverse);

  std::size_t chunk_in_;
  std::size_t chunk_out_;
  RealFft forward_;  // 2 * chunk_in points
  RealFft inverse_;  // 2 * chunk_out points, used through the Hartley identity
  std::vector<std::complex<float>> filter_;  // bins 0 ..= min(chunk_in, chunk_out), scaled by 1 / (2 chunk_in)
  std::vector<float> frame_in_;
  std::vector<std::complex<float>> spectrum_in_;
  std::vector<float> frame_out_;
  std::vector<std::complex<float>> spectrum_out_;
  std::vector<float> overlap_;
};

// One channel fed piece by piece: each input chunk is processed as soon as it is full, and
// finish() processes the zero-padded rest of r samples, of whose output only
// round(r / input_chunk * output_chunk) samples are kept (no flush, delay kept).
class FftResampleStream {
 public:
  static Result<FftResampleStream> create(std::uint32_t from_hz, std::uint32_t to_hz);

  // The output length after `n` input samples and finish().
  std::size_t output_length(std::size_t n) const noexcept;
  void push(std::span<const float> in, std::vector<float>& out);
  void finish(std::vector<float>& out);

 private:
  explicit FftResampleStream(FftResampler resampler);
  void process_into(std::span<const float> chunk, std::vector<float>& out);

  FftResampler resampler_;
  // Fewer than input_chunk() samples waiting for the rest of their chunk.
  std::vector<float> pending_;
};

// A whole channel: every full input chunk, then the zero-padded rest of r samples, of whose
// output only round(r / input_chunk * output_chunk) samples are kept (no flush, delay kept).
Result<std::vector<float>> resample_fft(std::span<const float> samples, std::uint32_t from_hz, std::uint32_t to_hz);

}  // namespace zembrel
