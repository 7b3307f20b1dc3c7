// Polyphase resampling of PCEN clips: the zero-padded Kaiser low-pass of SciPy's resample_poly.
#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <numeric>
#include <string>

#include "zembrel/core/preprocess_pcen.h"
#include "zembrel/types/interrupt.h"

namespace zembrel {
namespace {

constexpr double kKaiserBeta = 5.0;
// Taps multiplied between two looks for Ctrl-C: well under a millisecond.
constexpr std::uint64_t kTapsBetweenChecks = std::uint64_t{1} << 20;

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

Result<PolyphaseResampler> PolyphaseResampler::create(std::uint32_t source_rate, std::uint32_t target_rate) {
  ZEMBREL_ASSIGN(const PolyphaseGeometry geo, polyphase_geometry(source_rate, target_rate));
  std::vector<float> taps = firwin_kaiser(geo.numtaps, 1.0 / static_cast<double>(std::max(geo.up, geo.down)));
  const auto gain = static_cast<float>(geo.up);
  for (float& tap : taps) tap *= gain;
  std::vector<float> reordered;
  reordered.reserve(taps.size());
  std::vector<Branch> branches(geo.up);
  for (std::uint64_t p = 0; p < geo.up; ++p) {
    const std::uint64_t length = p < geo.numtaps ? (geo.numtaps - p + geo.up - 1) / geo.up : 0;
    branches[p] = {reordered.size(), length};
    for (std::uint64_t i = 0; i < length; ++i) reordered.push_back(taps[p + (length - 1 - i) * geo.up]);
  }
  return PolyphaseResampler(source_rate, target_rate, geo, std::move(reordered), std::move(branches));
}

Result<std::vector<float>> PolyphaseResampler::apply(std::span<const float> samples) const {
  if (samples.empty()) return std::vector<float>{};
  const PolyphaseGeometry& geo = geometry_;
  const std::uint64_t n = samples.size();
  const Uint128 n_out_wide = (static_cast<Uint128>(n) * geo.up + geo.down - 1) / geo.down;
  if (n_out_wide > std::numeric_limits<std::size_t>::max()) return resample_error("output length overflowed usize");
  // Every filter position below is (j + pre_remove) x down; keep it in 64 bits.
  if ((n_out_wide + geo.pre_remove) * geo.down > std::numeric_limits<std::uint64_t>::max())
    return resample_error("filtered length overflow");
  const auto n_out = static_cast<std::size_t>(n_out_wide);

  // Output j sums h[t - k up] x[k] over increasing k, t = (j + pre_remove) down; only the taps of
  // branch (t - pre_pad) mod up are non-zero for it. Outputs j, j + up, j + 2 up, ... share that
  // branch and shift by down samples each, so kLanes of them advance together, one running sum
  // apiece in the order above, reading each tap once for all.
  constexpr std::size_t kLanes = 8;
  struct Lane {
    const float* taps = nullptr;
    const float* x = nullptr;
    std::size_t count = 0;
  };
  auto lane_at = [&](std::uint64_t q, const Branch& branch) {
    const std::uint64_t k_min = q + 1 >= branch.length ? q + 1 - branch.length : 0;
    const std::uint64_t k_max = std::min(q, n - 1);
    if (k_min > k_max) return Lane{};
    return Lane{taps_.data() + branch.start + (branch.length - 1 - q + k_min), samples.data() + k_min,
                k_max - k_min + 1};
  };
  std::vector<float> out(n_out);
  // A long clip at a high rate is looked over for Ctrl-C as the taps add up.
  std::uint64_t taps_done = 0;
  for (std::size_t first = 0; first < std::min<std::uint64_t>(geo.up, n_out); ++first) {
    const std::size_t group = (n_out - first + geo.up - 1) / geo.up;
    for (std::size_t m = 0; m < group; m += kLanes) {
      const std::size_t lanes = std::min(kLanes, group - m);
      Lane lane[kLanes];
      for (std::size_t l = 0; l < lanes; ++l) {
        const std::uint64_t t = (first + (m + l) * geo.up + geo.pre_remove) * geo.down;
        // Lanes before the filter reaches the signal stay empty.
        if (t < geo.pre_pad) continue;
        // A step of up outputs moves the filter by up x down: q by down, the branch not at all.
        const std::uint64_t last = t - geo.pre_pad;
        const Branch& branch = branches_[last % geo.up];
        for (std::size_t next = l; next < lanes; ++next) lane[next] = lane_at(last / geo.up + (next - l) * geo.down, branch);
        break;
      }
      bool shared_taps = lanes == kLanes;
      for (std::size_t l = 1; l < lanes; ++l)
        shared_taps = shared_taps && lane[l].taps == lane[0].taps && lane[l].count == lane[0].count;
      float acc[kLanes] = {};
      if (shared_taps) {
        const float* taps = lane[0].taps;
        for (std::size_t i = 0; i < lane[0].count; ++i)
          for (std::size_t l = 0; l < kLanes; ++l) acc[l] += taps[i] * lane[l].x[i];
      } else {
        for (std::size_t l = 0; l < lanes; ++l)
          for (std::size_t i = 0; i < lane[l].count; ++i) acc[l] += lane[l].taps[i] * lane[l].x[i];
      }
      for (std::size_t l = 0; l < lanes; ++l) out[first + (m + l) * geo.up] = acc[l];
      taps_done += std::uint64_t{lanes} * (lane[0].count + 1);
      if (taps_done >= kTapsBetweenChecks) {
        taps_done = 0;
        ZEMBREL_TRY(interrupt::check());
      }
    }
  }
  return out;
}

Result<std::vector<float>> scipy_resample_poly(std::span<const float> samples, std::uint32_t source_rate,
                                               std::uint32_t target_rate) {
  if (source_rate == 0 || target_rate == 0) return resample_error("sample rates must be positive");
  if (source_rate == target_rate) return std::vector<float>(samples.begin(), samples.end());
  if (samples.empty()) return std::vector<float>{};
  ZEMBREL_ASSIGN(const PolyphaseResampler resampler, PolyphaseResampler::create(source_rate, target_rate));
  return resampler.apply(samples);
}

}  // namespace zembrel
