/*
 * Checks the two sample-rate converters, one working by FFT in chunks and one by a sinc kernel,
 * using synthetic tones, impulses and constant signals. Each result is judged by its level, the
 * position of its peak, its length or its error text. Neither converter removes its own delay from
 * the output, so the impulse tests expect the input time scaled to the new rate plus a fixed lag.
 * The tests share the small signal helpers and keep no state between them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include "zembrel/core/resample_fft.h"
#include "zembrel/core/resample_sinc.h"

namespace zembrel {
namespace {

std::vector<float> tone(double hz, std::uint32_t rate, std::size_t n) {
  std::vector<float> x(n);
  for (std::size_t i = 0; i < n; ++i)
    x[i] = static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / rate));
  return x;
}

// RMS of the middle half, away from the start-up and the tail.
double middle_rms(const std::vector<float>& x) {
  double sum = 0.0;
  // One second at 44100 Hz gives samples 11025 to 33075, which is 500 whole periods of a 1 kHz
  // tone. An input shorter than two samples would leave this range empty and the division below
  // without a meaning.
  const std::size_t from = x.size() / 4, to = 3 * x.size() / 4;
  for (std::size_t i = from; i < to; ++i) sum += static_cast<double>(x[i]) * x[i];
  return std::sqrt(sum / static_cast<double>(to - from));
}

std::size_t peak_index(const std::vector<float>& x) {
  return static_cast<std::size_t>(std::max_element(x.begin(), x.end(), [](float a, float b) { return std::abs(a) < std::abs(b); }) -
                                  x.begin());
}

struct RatePair {
  std::uint32_t from, to;
};
constexpr RatePair kPairs[] = {{44100, 48000}, {48000, 44100}, {16000, 22050}, {48000, 32000}};

TEST(Resample, AOneKilohertzToneKeepsItsLevelWithinATenthOfADecibel) {
  for (const RatePair& p : kPairs) {
    SCOPED_TRACE(std::to_string(p.from) + " -> " + std::to_string(p.to));
    const std::vector<float> in = tone(1000.0, p.from, p.from);
    const double reference = middle_rms(in);
    for (const bool sinc : {false, true}) {
      SCOPED_TRACE(sinc ? "sinc" : "fft");
      auto out = sinc ? resample_sinc(in, p.from, p.to) : resample_fft(in, p.from, p.to);
      ASSERT_TRUE(out.ok()) << out.error().message();
      // A tenth of a decibel allows about 1.2 per cent of amplitude change. Comparing RMS rather
      // than samples makes the converters' different lags irrelevant.
      EXPECT_LT(std::abs(20.0 * std::log10(middle_rms(*out) / reference)), 0.1);
    }
  }
}

TEST(Resample, TheFftResamplerLagsByHalfAChunk) {
  auto resampler = FftResampler::create(44100, 48000);
  ASSERT_TRUE(resampler.ok());
  // 300 divides both rates and leaves 147 to 160; the chunks are 7 times that, so both cover the
  // same stretch of time.
  EXPECT_EQ(resampler->input_chunk(), 1029u);
  EXPECT_EQ(resampler->output_chunk(), 1120u);
  // An impulse at input sample 2058 (output time 2240) comes out half an output chunk later.
  std::vector<float> impulse(4 * 1029, 0.0f);
  impulse[2058] = 1.0f;
  auto out = resample_fft(impulse, 44100, 48000);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(peak_index(*out), 2240u + 560u);
}

TEST(Resample, TheSincConverterLagsByHalfItsTaps) {
  // At 16 to 32 kHz an impulse at input 1000 (output time 2000) comes out 256 source samples late.
  std::vector<float> impulse(3000, 0.0f);
  impulse[1000] = 1.0f;
  auto out = resample_sinc(impulse, 16000, 32000);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->size(), 6000u);
  EXPECT_EQ(peak_index(*out), 2000u + 512u);
}

TEST(Resample, SincOutputIsCutToTheRoundedLengthForShortAndEmptyInput) {
  for (std::size_t n : {0u, 1u, 1023u, 1024u, 1025u, 4410u}) {
    SCOPED_TRACE(n);
    auto out = resample_sinc(std::vector<float>(n, 0.25f), 44100, 32000);
    ASSERT_TRUE(out.ok());
    // One sample gives 0.73, rounded up to 1, while 1023 samples give 742.31, rounded down to 742.
    EXPECT_EQ(out->size(), static_cast<std::size_t>(std::round(static_cast<double>(n) * 32000.0 / 44100.0)));
  }
}

TEST(Resample, RefusesRatesWhoseChunksOrRatioCannotBeBuilt) {
  // A coprime rate would need a chunk of about four billion samples.
  auto huge = FftResampler::create(4294967291u, 16000);
  ASSERT_FALSE(huge.ok());
  EXPECT_EQ(huge.error().kind(), ErrorKind::AudioResample);
  EXPECT_EQ(huge.error().message(),
            "Failed to resample audio: resampling from 4294967291 Hz to 16000 Hz needs chunks of 4294967291 and 16000 "
            "samples; at most 2097152 are supported");
  EXPECT_FALSE(resample_fft(std::vector<float>(10), 16000, 4294967291u).ok());
  // 257 is the first whole ratio above the limit of 256.
  auto steep = resample_sinc(std::vector<float>(10), 8000, 8000 * 257);
  ASSERT_FALSE(steep.ok());
  EXPECT_EQ(steep.error().message(), "Failed to resample audio: sinc resampler ratio 257 is outside [1/256, 256]");
}

}  // namespace
}  // namespace zembrel
