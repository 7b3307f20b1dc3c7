/*
 * Converts audio between two sample rates by overlap-add in the frequency domain. FftResampler
 * turns one fixed-size input chunk into one output chunk: it transforms the zero-padded chunk,
 * multiplies by a low-pass spectrum, and transforms back at the output size. The second half of
 * each result is carried into the next call, so chunks must arrive in signal order.
 * FftResampleStream cuts input of arbitrary length into such chunks, and its finish call pads and
 * trims the last partial one. resample_fft runs a whole signal through a stream.
 */
#include "zembrel/core/resample_fft.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <numeric>
#include <string>

namespace zembrel {
namespace {

// Pass band edge as a fraction of the lower of the two Nyquist frequencies.
constexpr double kPassFraction = 0.95;

Error resample_error(std::string text) { return Error::of(ErrorKind::AudioResample, text); }

// x runs from 0 to 1 across the window: the value is 1 at 0.5 and about 0.00006 at both ends.
double blackman_harris(double x) {
  const double t = 2.0 * std::numbers::pi * x;
  return 0.35875 - 0.48829 * std::cos(t) + 0.14128 * std::cos(2 * t) - 0.01168 * std::cos(3 * t);
}

// A linear-phase low-pass of chunk_in + 1 taps centred on chunk_in / 2, so that one chunk
// convolved with it fills exactly the 2 * chunk_in points of the forward transform.
std::vector<float> design_filter(std::size_t chunk_in, std::size_t chunk_out) {
  const std::size_t taps = chunk_in + 1;
  // For 44100 Hz to 16000 Hz the chunks are 3087 and 1120, so this is 0.475 * 1120 / 3087 =
  // 0.1723, or 7600 Hz. When up-sampling it is 0.475.
  const double cutoff = kPassFraction * 0.5 * static_cast<double>(std::min(chunk_in, chunk_out)) /
                        static_cast<double>(chunk_in);  // cycles per input sample
  const double centre = static_cast<double>(chunk_in) / 2.0;
  // Scaling for the whole round trip sits in the taps; process applies none. It follows the input
  // length because the bins pass unchanged into a transform of another size.
  const double scale = 1.0 / static_cast<double>(2 * chunk_in);
  std::vector<float> h(2 * chunk_in, 0.0f);
  for (std::size_t n = 0; n < taps; ++n) {
    const double u = static_cast<double>(n) - centre;
    // An even chunk_in has a tap at u = 0, where the quotient would be 0 / 0; with an odd one the
    // centre falls between two taps.
    const double sinc = u == 0.0 ? 1.0 : std::sin(2.0 * std::numbers::pi * cutoff * u) / (std::numbers::pi * 2.0 * cutoff * u);
    const double window = blackman_harris(static_cast<double>(n) / static_cast<double>(chunk_in));
    h[n] = static_cast<float>(2.0 * cutoff * sinc * window * scale);
  }
  return h;
}

}  // namespace

FftResampler::FftResampler(std::size_t chunk_in, std::size_t chunk_out, RealFft forward, RealFft inverse)
    : chunk_in_(chunk_in),
      chunk_out_(chunk_out),
      forward_(std::move(forward)),
      inverse_(std::move(inverse)),
      frame_in_(2 * chunk_in, 0.0f),
      spectrum_in_(chunk_in + 1),
      frame_out_(2 * chunk_out, 0.0f),
      spectrum_out_(chunk_out + 1),
      overlap_(chunk_out, 0.0f) {
  const std::vector<float> h = design_filter(chunk_in, chunk_out);
  std::vector<std::complex<float>> bins(chunk_in + 1);
  forward_.forward(h, bins);
  // Bins above the lower Nyquist frequency are dropped. The length left fits both spectra, so
  // process can use it as its loop bound in either direction.
  filter_.assign(bins.begin(), bins.begin() + static_cast<std::ptrdiff_t>(std::min(chunk_in, chunk_out) + 1));
}

Result<FftResampler> FftResampler::create(std::uint32_t from_hz, std::uint32_t to_hz) {
  if (from_hz == 0 || to_hz == 0 || from_hz == to_hz)
    return resample_error("FFT resampler needs two different rates above 0, got " + std::to_string(from_hz) +
                          " Hz and " + std::to_string(to_hz) + " Hz");
  const std::uint64_t g = std::gcd(from_hz, to_hz);
  const std::uint64_t in_step = from_hz / g;
  const std::uint64_t out_step = to_hz / g;
  // The smallest multiple that gives at least 1024 output samples per chunk. 44100 Hz to 16000 Hz
  // reduces to 441 and 160, so k = ceil(6.4) = 7 and the chunks are 3087 and 1120, an exact ratio
  // without drift.
  const auto k = static_cast<std::uint64_t>(std::ceil(1024.0f / static_cast<float>(out_step)));
  const std::uint64_t chunk_in = k * in_step;
  const std::uint64_t chunk_out = k * out_step;
  if (chunk_in > kMaxResampleChunk || chunk_out > kMaxResampleChunk)
    return resample_error("resampling from " + std::to_string(from_hz) + " Hz to " + std::to_string(to_hz) +
                          " Hz needs chunks of " + std::to_string(chunk_in) + " and " + std::to_string(chunk_out) +
                          " samples; at most " + std::to_string(kMaxResampleChunk) + " are supported");
  auto forward = RealFft::create(2 * chunk_in);
  if (!forward) return resample_error(forward.error().message());
  auto inverse = RealFft::create(2 * chunk_out);
  if (!inverse) return resample_error(inverse.error().message());
  return FftResampler(chunk_in, chunk_out, std::move(*forward), std::move(*inverse));
}

// `in` must hold exactly chunk_in_ samples, as a shorter one would leave old samples in the frame,
// and `out` needs room for chunk_out_.
void FftResampler::process(std::span<const float> in, std::span<float> out) {
  std::copy(in.begin(), in.end(), frame_in_.begin());
  // The zero half makes room for the filter's tail, which would otherwise wrap round into the
  // start of the chunk.
  std::fill(frame_in_.begin() + static_cast<std::ptrdiff_t>(chunk_in_), frame_in_.end(), 0.0f);
  forward_.forward(frame_in_, spectrum_in_);

  // Both spectra share the bin spacing (rate / points is the same), so resampling is
  // keeping the filtered bins below the lower Nyquist frequency.
  std::fill(spectrum_out_.begin(), spectrum_out_.end(), std::complex<float>{});
  for (std::size_t k = 0; k < filter_.size(); ++k) spectrum_out_[k] = spectrum_in_[k] * filter_[k];
  // The Nyquist bin of a real signal has no imaginary part, but cutting the spectrum here when
  // down-sampling can leave one.
  spectrum_out_[chunk_out_] = {spectrum_out_[chunk_out_].real(), 0.0f};

  // Inverse of a Hermitian spectrum with the forward transform: with r_k = Re Y_k + Im Y_k
  // (r_{N-k} = Re Y_k - Im Y_k), R = DFT(r) gives y_n = Re R_n + Im R_n, y_{N-n} = Re R_n - Im R_n.
  const std::size_t n = 2 * chunk_out_;
  for (std::size_t k = 0; k <= chunk_out_; ++k) {
    const std::complex<float> y = spectrum_out_[k];
    frame_out_[k] = y.real() + y.imag();
    // Bins 0 and chunk_out_ are their own mirrors and are already written.
    if (k > 0 && k < chunk_out_) frame_out_[n - k] = y.real() - y.imag();
  }
  inverse_.forward(frame_out_, spectrum_out_);
  for (std::size_t j = 0; j < chunk_out_; ++j) {
    const std::complex<float> head = spectrum_out_[j];
    const float value = head.real() + head.imag();
    // Reads the previous chunk's tail, so this loop must finish before the next one overwrites
    // overlap_.
    out[j] = value + overlap_[j];
  }
  for (std::size_t j = 0; j < chunk_out_; ++j) {
    // Samples chunk_out .. 2 chunk_out - 1, the mirror of bins chunk_out .. 1.
    const std::complex<float> r = spectrum_out_[chunk_out_ - j];
    overlap_[j] = j == 0 ? r.real() + r.imag() : r.real() - r.imag();
  }
}

FftResampleStream::FftResampleStream(FftResampler resampler) : resampler_(std::move(resampler)) {
  pending_.reserve(resampler_.input_chunk());
}

Result<FftResampleStream> FftResampleStream::create(std::uint32_t from_hz, std::uint32_t to_hz) {
  ZEMBREL_ASSIGN(FftResampler resampler, FftResampler::create(from_hz, to_hz));
  return FftResampleStream(std::move(resampler));
}

// The stream's total for n samples, however they are split over pushes. With chunks of 3087 and
// 1120, n = 10000 gives 3 * 1120 plus round(739 / 3087 * 1120) = 268, so 3628.
std::size_t FftResampleStream::output_length(std::size_t n) const noexcept {
  const std::size_t chunk_in = resampler_.input_chunk();
  const std::size_t chunk_out = resampler_.output_chunk();
  const std::size_t rest = n % chunk_in;
  const auto tail = static_cast<std::size_t>(
      std::round(static_cast<double>(rest) / static_cast<double>(chunk_in) * static_cast<double>(chunk_out)));
  return (n / chunk_in) * chunk_out + tail;
}

// Appends one output chunk. `chunk` must not point into `out`, since the resize may move its
// storage.
void FftResampleStream::process_into(std::span<const float> chunk, std::vector<float>& out) {
  const std::size_t at = out.size();
  out.resize(at + resampler_.output_chunk());
  resampler_.process(chunk, std::span(out).subspan(at));
}

void FftResampleStream::push(std::span<const float> in, std::vector<float>& out) {
  const std::size_t chunk_in = resampler_.input_chunk();
  while (!in.empty()) {
    // Whole chunks of the piece are processed where they lie.
    if (pending_.empty() && in.size() >= chunk_in) {
      process_into(in.first(chunk_in), out);
      in = in.subspan(chunk_in);
      continue;
    }
    // Samples already waiting are topped up first, which keeps the signal in order; pending_ never
    // exceeds one chunk.
    const std::size_t take = std::min(chunk_in - pending_.size(), in.size());
    pending_.insert(pending_.end(), in.begin(), in.begin() + static_cast<std::ptrdiff_t>(take));
    in = in.subspan(take);
    if (pending_.size() == chunk_in) {
      process_into(pending_, out);
      pending_.clear();
    }
  }
}

void FftResampleStream::finish(std::vector<float>& out) {
  if (pending_.empty()) return;
  // Taken before the padding, which would make the count a full chunk. It can round to 0 for a
  // very short rest.
  const std::size_t keep = output_length(pending_.size());
  pending_.resize(resampler_.input_chunk(), 0.0f);
  std::vector<float> last(resampler_.output_chunk());
  resampler_.process(pending_, last);
  out.insert(out.end(), last.begin(), last.begin() + static_cast<std::ptrdiff_t>(keep));
  pending_.clear();
}

Result<std::vector<float>> resample_fft(std::span<const float> samples, std::uint32_t from_hz, std::uint32_t to_hz) {
  ZEMBREL_ASSIGN(FftResampleStream stream, FftResampleStream::create(from_hz, to_hz));
  std::vector<float> out;
  out.reserve(stream.output_length(samples.size()));
  stream.push(samples, out);
  stream.finish(out);
  return out;
}

}  // namespace zembrel
