/*
 * Compares RealFft with a direct double-precision transform over a range of lengths, and checks
 * that length zero is refused.
 */
#include "zembrel/core/fft.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <vector>

namespace zembrel {
namespace {

// Direct DFT in double precision as the reference.
std::vector<std::complex<double>> reference_dft(const std::vector<float>& x) {
  // Real input gives a conjugate-symmetric spectrum, so the first n / 2 + 1 bins describe it
  // fully: 8 bins for n = 15, 9 for n = 16.
  const std::size_t n = x.size();
  std::vector<std::complex<double>> bins(n / 2 + 1);
  for (std::size_t k = 0; k < bins.size(); ++k)
    for (std::size_t j = 0; j < n; ++j)
      bins[k] += static_cast<double>(x[j]) *
                 std::polar(1.0, -2.0 * std::numbers::pi * static_cast<double>(k * j) / static_cast<double>(n));
  return bins;
}

TEST(RealFft, MatchesTheDirectTransformForEvenAndOddLengths) {
  // Length 1, odd lengths, powers of two and other composite lengths are all covered.
  for (std::size_t n : {1u, 2u, 3u, 8u, 15u, 16u, 400u, 441u, 512u}) {
    SCOPED_TRACE(n);
    std::vector<float> x(n);
    for (std::size_t j = 0; j < n; ++j) x[j] = std::sin(0.37f * static_cast<float>(j)) + 0.25f * static_cast<float>(j % 3);
    auto fft = RealFft::create(n);
    ASSERT_TRUE(fft.ok());
    ASSERT_EQ(fft->bins(), n / 2 + 1);
    std::vector<std::complex<float>> out(fft->bins());
    fft->forward(x, out);
    const auto expected = reference_dft(x);
    for (std::size_t k = 0; k < out.size(); ++k) {
      // The tolerance grows with the square root of n, for example 0.02 at n = 400, to leave room
      // for single-precision rounding.
      EXPECT_NEAR(out[k].real(), expected[k].real(), 1e-3 * std::sqrt(static_cast<double>(n)));
      EXPECT_NEAR(out[k].imag(), expected[k].imag(), 1e-3 * std::sqrt(static_cast<double>(n)));
    }
  }
}

TEST(RealFft, RefusesAnEmptyLength) { EXPECT_FALSE(RealFft::create(0).ok()); }

}  // namespace
}  // namespace zembrel
