#include "zembrel/core/resample_sinc.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <numeric>
#include <string>

#include "zembrel/types/text.h"
#include "zembrel/types/interrupt.h"

namespace zembrel {
namespace {

constexpr std::size_t kOversampling = 256;
constexpr std::size_t kHalfTaps = kSincTaps / 2;
// Phase rows -1 ..= 257, so that the cubic's four neighbours always exist.
constexpr std::size_t kTableRows = kOversampling + 3;
// Rates whose reduced denominator is at most this get their per-phase filters cached.
constexpr std::uint64_t kMaxCachedPhases = 1024;
constexpr double kMaxRatio = 256.0;

Error resample_error(std::string text) { return Error::of(ErrorKind::AudioResample, text); }

double blackman_harris_squared(double u) {
  // u in [-256, 256] mapped onto the window's [0, 1].
  const double t = 2.0 * std::numbers::pi * (u + static_cast<double>(kHalfTaps)) / static_cast<double>(kSincTaps);
  const double w = 0.35875 - 0.48829 * std::cos(t) + 0.14128 * std::cos(2 * t) - 0.01168 * std::cos(3 * t);
  return w * w;
}

// h(u) for u in input samples; `cutoff` is a fraction of the source Nyquist frequency.
double kernel(double u, double cutoff) {
  if (std::abs(u) >= static_cast<double>(kHalfTaps)) return 0.0;
  const double x = std::numbers::pi * cutoff * u;
  const double sinc = u == 0.0 ? 1.0 : std::sin(x) / x;
  return cutoff * sinc * blackman_harris_squared(u);
}

// Dot product with eight running sums, so the compiler can keep them in vector lanes.
float dot(const float* x, const float* c) {
  float sums[8] = {};
  for (std::size_t i = 0; i < kSincTaps; i += 8)
    for (std::size_t lane = 0; lane < 8; ++lane) sums[lane] += x[i + lane] * c[i + lane];
  return ((sums[0] + sums[1]) + (sums[2] + sums[3])) + ((sums[4] + sums[5]) + (sums[6] + sums[7]));
}

}  // namespace

struct SincResampler::State {
  std::uint64_t in_step;   // from / g
  std::uint64_t out_step;  // to / g
  // Row q + 1 holds h(255 + q / 256 - m) for taps m = 0 .. 511.
  std::vector<float> table;
  // Per-phase interpolated taps when out_step is small enough; else empty.
  std::vector<float> cached;
  // Input from absolute index history_start on; the first 511 entries start as zeros.
  std::vector<float> history;
  std::int64_t history_start = -static_cast<std::int64_t>(kSincTaps - 1);
  std::uint64_t fed = 0;
  // Position of the next output in input samples: whole + phase / out_step.
  std::uint64_t whole = 0;
  std::uint64_t phase = 0;
  std::vector<float> taps;

  void interpolate_taps(std::uint64_t at_phase, float* out) const {
    const double q = static_cast<double>(at_phase) / static_cast<double>(out_step) * static_cast<double>(kOversampling);
    const auto q0 = static_cast<std::size_t>(q);
    const auto a = static_cast<float>(q - static_cast<double>(q0));
    // Catmull-Rom weights of the rows q0 - 1 .. q0 + 2.
    const float a2 = a * a, a3 = a2 * a;
    const float w[4] = {(-a3 + 2.0f * a2 - a) * 0.5f, (3.0f * a3 - 5.0f * a2 + 2.0f) * 0.5f,
                        (-3.0f * a3 + 4.0f * a2 + a) * 0.5f, (a3 - a2) * 0.5f};
    const float* rows = table.data() + q0 * kSincTaps;
    for (std::size_t m = 0; m < kSincTaps; ++m)
      out[m] = ((w[0] * rows[m] + w[1] * rows[kSincTaps + m]) + w[2] * rows[2 * kSincTaps + m]) +
               w[3] * rows[3 * kSincTaps + m];
  }

  // Every output whose last tap lies below `available` input samples.
  void run(std::uint64_t available, std::vector<float>& out) {
    while (whole < available) {
      const std::size_t first = static_cast<std::size_t>(static_cast<std::int64_t>(whole) - 511 - history_start);
      const float* coefficients = cached.empty() ? taps.data() : cached.data() + phase * kSincTaps;
      if (cached.empty()) interpolate_taps(phase, taps.data());
      out.push_back(dot(history.data() + first, coefficients));
      phase += in_step;
      whole += phase / out_step;
      phase %= out_step;
    }
    // Keep the taps of the next output.
    const std::int64_t keep_from = static_cast<std::int64_t>(std::min(whole, fed)) - 511;
    if (keep_from > history_start) {
      history.erase(history.begin(), history.begin() + (keep_from - history_start));
      history_start = keep_from;
    }
  }

  void feed(std::span<const float> in, std::vector<float>& out) {
    history.insert(history.end(), in.begin(), in.end());
    fed += in.size();
    run(fed, out);
  }
};

SincResampler::SincResampler(std::unique_ptr<State> state) : state_(std::move(state)) {}
SincResampler::~SincResampler() = default;
SincResampler::SincResampler(SincResampler&&) noexcept = default;
SincResampler& SincResampler::operator=(SincResampler&&) noexcept = default;

Result<SincResampler> SincResampler::create(std::uint32_t from_hz, std::uint32_t to_hz) {
  if (from_hz == 0 || to_hz == 0)
    return resample_error("sinc resampler rates must be above 0, got " + std::to_string(from_hz) + " Hz and " +
                          std::to_string(to_hz) + " Hz");
  const double ratio = static_cast<double>(to_hz) / static_cast<double>(from_hz);
  if (ratio > kMaxRatio || ratio < 1.0 / kMaxRatio)
    return resample_error("sinc resampler ratio " + double_text(ratio) + " is outside [1/256, 256]");
  // Down-sampling moves the cut-off to 0.95 of the target's Nyquist frequency.
  const double cutoff = ratio < 1.0 ? static_cast<double>(0.95f * static_cast<float>(ratio)) : 0.95;

  auto state = std::make_unique<State>();
  const std::uint64_t g = std::gcd(from_hz, to_hz);
  state->in_step = from_hz / g;
  state->out_step = to_hz / g;
  state->table.resize(kTableRows * kSincTaps);
  for (std::size_t row = 0; row < kTableRows; ++row) {
    const double q = (static_cast<double>(row) - 1.0) / static_cast<double>(kOversampling);
    for (std::size_t m = 0; m < kSincTaps; ++m)
      state->table[row * kSincTaps + m] =
          static_cast<float>(kernel(static_cast<double>(kHalfTaps - 1) + q - static_cast<double>(m), cutoff));
  }
  state->taps.resize(kSincTaps);
  if (state->out_step <= kMaxCachedPhases) {
    state->cached.resize(state->out_step * kSincTaps);
    for (std::uint64_t p = 0; p < state->out_step; ++p) state->interpolate_taps(p, state->cached.data() + p * kSincTaps);
  }
  state->history.assign(kSincTaps - 1, 0.0f);
  return SincResampler(std::move(state));
}

void SincResampler::process(std::span<const float> in, std::vector<float>& out) { state_->feed(in, out); }

void SincResampler::flush(std::vector<float>& out) {
  const std::vector<float> zeros(kSincTaps, 0.0f);
  const std::uint64_t end = state_->fed + kHalfTaps;
  state_->history.insert(state_->history.end(), zeros.begin(), zeros.end());
  state_->run(end, out);
}

Result<std::vector<float>> resample_sinc(std::span<const float> samples, std::uint32_t from_hz, std::uint32_t to_hz) {
  ZEMBREL_ASSIGN(SincResampler converter, SincResampler::create(from_hz, to_hz));
  const double ratio = static_cast<double>(to_hz) / static_cast<double>(from_hz);
  const auto expected = static_cast<std::size_t>(std::round(ratio * static_cast<double>(samples.size())));
  std::vector<float> out;
  out.reserve(expected + static_cast<std::size_t>(ratio * static_cast<double>(kSincTaps)) + 2);
  for (std::size_t start = 0; start < samples.size(); start += kSincChunk) {
    ZEMBREL_TRY(interrupt::check());
    converter.process(samples.subspan(start, std::min(kSincChunk, samples.size() - start)), out);
  }
  converter.flush(out);
  if (out.size() < expected)
    return resample_error("sinc resampler produced " + std::to_string(out.size()) + " samples, expected at least " +
                          std::to_string(expected));
  out.resize(expected);
  return out;
}

}  // namespace zembrel
