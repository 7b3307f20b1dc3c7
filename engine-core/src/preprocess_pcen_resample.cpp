// Polyphase resampling of PCEN clips: the zero-padded Kaiser low-pass of SciPy's resample_poly.
#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <numeric>
#include <string>

#include "zembrel/core/preprocess_pcen.h"

namespace zembrel {
namespace {

constexpr double kKaiserBeta = 5.0;

Error resample_error(const std::string& text) { return Error::of(ErrorKind::AudioResample, text); }

// Modified Bessel function of order zero by its power series, to double precision.
double bessel_i0(double z) {
  const double q = z * z * 0.25;
  double sum = 1.0;
  double term = 1.0;
  for (int m = 1; m <= 64; ++m) {
    term *= q / (static_cast<double>(m) * static_cast<double>(m));
    sum += term;
    if (std::fabs(term) <= std::fabs(sum) * 0x1p-52) break;
  }
  return sum;
}

}  // namespace

std::vector<float> firwin_kaiser(std::size_t numtaps, double cutoff) {
  const double centre = static_cast<double>(numtaps - (numtaps > 0 ? 1 : 0)) / 2.0;
  const double i0_beta = bessel_i0(kKaiserBeta);
  std::vector<double> taps(numtaps);
  double sum = 0.0;
  for (std::size_t i = 0; i < numtaps; ++i) {
    const double d = static_cast<double>(i) - centre;
    const double ideal =
        d == 0.0 ? cutoff : std::sin(std::numbers::pi * cutoff * d) / (std::numbers::pi * d);
    const double ratio = centre > 0.0 ? d / centre : 0.0;
    const double window = bessel_i0(kKaiserBeta * std::sqrt(std::max(1.0 - ratio * ratio, 0.0))) / i0_beta;
    taps[i] = ideal * window;
    sum += taps[i];
  }
  std::vector<float> out(numtaps);
  for (std::size_t i = 0; i < numtaps; ++i) out[i] = static_cast<float>(taps[i] / sum);
  return out;
}

Result<PolyphaseGeometry> polyphase_geometry(std::uint32_t source_rate, std::uint32_t target_rate) {
  if (source_rate == 0 || target_rate == 0) return resample_error("sample rates must be positive");
  const std::uint64_t g = std::gcd(source_rate, target_rate);
  PolyphaseGeometry geo;
  geo.up = target_rate / g;
  geo.down = source_rate / g;
  const std::uint64_t max_rate = std::max(geo.up, geo.down);
  geo.numtaps = 20 * max_rate + 1;
  if (geo.numtaps > kMaxPolyphaseTaps)
    return resample_error("resampling " + std::to_string(source_rate) + " Hz to " + std::to_string(target_rate) +
                          " Hz needs a filter of " + std::to_string(geo.numtaps) + " taps, more than the " +
                          std::to_string(kMaxPolyphaseTaps) + " supported");
  const std::uint64_t half_len = 10 * max_rate;
  geo.pre_pad = geo.down - half_len % geo.down;
  geo.pre_remove = (half_len + geo.pre_pad) / geo.down;
  return geo;
}

Result<std::vector<float>> scipy_resample_poly(std::span<const float> samples, std::uint32_t source_rate,
                                               std::uint32_t target_rate) {
  if (source_rate == 0 || target_rate == 0) return resample_error("sample rates must be positive");
  if (source_rate == target_rate) return std::vector<float>(samples.begin(), samples.end());
  if (samples.empty()) return std::vector<float>{};
  ZEMBREL_ASSIGN(const PolyphaseGeometry geo, polyphase_geometry(source_rate, target_rate));

  const std::uint64_t n = samples.size();
  const Uint128 n_out_wide = (static_cast<Uint128>(n) * geo.up + geo.down - 1) / geo.down;
  if (n_out_wide > std::numeric_limits<std::size_t>::max()) return resample_error("output length overflowed usize");
  const auto n_out = static_cast<std::size_t>(n_out_wide);
  // Every filter position below is (j + pre_remove) x down; keep it in 64 bits.
  if ((n_out_wide + geo.pre_remove) * geo.down > std::numeric_limits<std::uint64_t>::max())
    return resample_error("filtered length overflow");

  std::vector<float> taps = firwin_kaiser(geo.numtaps, 1.0 / static_cast<double>(std::max(geo.up, geo.down)));
  const auto gain = static_cast<float>(geo.up);
  for (float& tap : taps) tap *= gain;

  // Only the non-zero polyphase terms: the filter's pre_pad leading zeros and trailing zeros add nothing.
  std::vector<float> out(n_out);
  for (std::size_t j = 0; j < n_out; ++j) {
    const std::uint64_t t = (j + geo.pre_remove) * geo.down;
    if (t < geo.pre_pad) continue;
    const std::uint64_t last_tap = t - geo.pre_pad;
    const std::uint64_t k_max = std::min(last_tap / geo.up, n - 1);
    const std::uint64_t k_min =
        last_tap >= geo.numtaps ? (last_tap - (geo.numtaps - 1) + geo.up - 1) / geo.up : 0;
    float acc = 0.0f;
    for (std::uint64_t k = k_min; k <= k_max; ++k) acc += taps[last_tap - k * geo.up] * samples[k];
    out[j] = acc;
  }
  return out;
}

}  // namespace zembrel
