/*
 * Checks the path from samples to a decibel mel matrix: the configuration is validated, a
 * filterbank is built from it, frames are transformed and weighted, and the result is converted to
 * decibels and sometimes filled at the top. Values are held against reference files, hand-worked
 * numbers and frame_by_frame, a plain second implementation that the blocked and threaded code
 * must match bit for bit. Matrices are stored band by band, so the value of band m in frame f sits
 * at m * n_frames + f. Some tests also read captured log events, which are shared state and must
 * be cleared before the call under test.
 */
#include "zembrel/core/mel_spectrogram.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <limits>
#include <cmath>
#include <complex>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <numbers>
#include <numeric>
#include <vector>

#include "support/log_capture.h"
#include "support/test_models.h"
#include "zembrel/core/fft.h"
#include "zembrel/cpu/preprocess.h"

namespace zembrel {
namespace {

AudioPreprocessConfig config_of(std::uint32_t rate, std::uint32_t n_fft, std::uint32_t hop, std::uint32_t n_mels,
                                float fmin, float fmax, float top_db = 80.0f, bool fill = false) {
  // The braces assign by position, so this list has to follow the order of the struct's fields.
  return AudioPreprocessConfig{rate, n_fft, hop, n_mels, fmin, fmax, top_db, fill};
}

// A 512-point FFT gives 512 / 2 + 1 = 257 bins, and n samples give (n - 512) / 160 + 1 frames,
// rounded down.
const AudioPreprocessConfig kSpeech = config_of(16000, 512, 160, 40, 0.0f, 8000.0f);

// The phase is worked out in double and only the sine is narrowed to float, which keeps late
// samples of a long signal accurate.
std::vector<float> sine(float hz, float amplitude, std::uint32_t rate, std::size_t n) {
  std::vector<float> x(n);
  for (std::size_t i = 0; i < n; ++i)
    x[i] = amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / rate));
  return x;
}

std::vector<std::string> stages() {
  std::vector<std::string> out;
  // The first field of each event is the stage name. Its value keeps the quotes of the log text,
  // so comparisons need them too.
  for (const auto& event : testing::captured_events(kPreprocessAudioTarget)) out.push_back(event.fields[0].second);
  return out;
}

TEST(MelFilterbank, MatchesADoublePrecisionSlaneyReference) {
  struct Case {
    const char* name;
    AudioPreprocessConfig config;
  };
  for (const Case& c : {Case{"mel_16k_512_40", config_of(16000, 512, 160, 40, 50.0f, 8000.0f)},
                        Case{"mel_22k_1024_64", config_of(22050, 1024, 256, 64, 0.0f, 11025.0f)},
                        Case{"mel_48k_2048_128", config_of(48000, 2048, 512, 128, 150.0f, 15000.0f)}}) {
    SCOPED_TRACE(c.name);
    std::ifstream in(testing::test_models("mel") / (std::string(c.name) + ".f32"), std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The file is read as raw 32-bit floats in the machine's byte order. One that cannot be opened
    // yields no bytes, and the size check below then stops the test.
    std::vector<float> reference(bytes.size() / 4);
    std::memcpy(reference.data(), bytes.data(), bytes.size());
    auto bank = MelFilterbank::create(c.config);
    ASSERT_TRUE(bank.ok());
    ASSERT_EQ(bank->weights.size(), reference.size());
    for (std::size_t i = 0; i < reference.size(); ++i) ASSERT_NEAR(bank->weights[i], reference[i], 1e-6) << i;
    // The sparse rows hold exactly the non-zero span of each dense row.
    for (std::size_t m = 0; m < bank->n_mels; ++m) {
      const MelBand& band = bank->rows[m];
      for (std::size_t k = 0; k < bank->n_freqs; ++k) {
        // The end of the span is exclusive. Outside it the dense weight has to be exactly zero,
        // because code using the sparse rows skips those bins.
        const bool inside = k >= band.start && k < band.start + band.weights.size();
        EXPECT_EQ(inside ? band.weights[k - band.start] : 0.0f, bank->weights[m * bank->n_freqs + k]);
      }
    }
  }
}

TEST(MelFilterbank, NarrowBandsOfASmallFftKeepTheirSpans) {
  // Bins lie 16000 / 16 = 1000 Hz apart, and the band edges are the points listed in the next
  // test. Band 0 spans 0 to 1237 Hz and so holds bin 1 alone; band 1 spans 603 to 2305 Hz and
  // holds bins 1 and 2.
  auto bank = MelFilterbank::create(config_of(16000, 16, 4, 4, 0.0f, 8000.0f));
  ASSERT_TRUE(bank.ok());
  EXPECT_EQ(bank->n_freqs, 9u);
  ASSERT_EQ(bank->rows.size(), 4u);
  EXPECT_EQ(bank->rows[0].start, 1u);
  ASSERT_EQ(bank->rows[0].weights.size(), 1u);
  // Bin 1 lies on the falling side: (1237.4 - 1000) / (1237.4 - 603.3) = 0.374. Slaney scaling
  // multiplies that by 2 / 1237.4, the inverse of half the band's width, which gives 0.000605.
  EXPECT_NEAR(bank->rows[0].weights[0], 0.000605, 2e-6);
  EXPECT_EQ(bank->rows[1].start, 1u);
  EXPECT_EQ(bank->rows[1].weights.size(), 2u);
  EXPECT_EQ(bank->rows[2].start, 2u);
  EXPECT_EQ(bank->rows[2].weights.size(), 3u);
  EXPECT_EQ(bank->rows[3].start, 3u);
  EXPECT_EQ(bank->rows[3].weights.size(), 6u);
  // The last point lies just above bin 8, so its weight is tiny but there.
  EXPECT_GT(bank->rows[3].weights.back(), 0.0f);
  EXPECT_LT(bank->rows[3].weights.back(), 1e-8f);
}

TEST(MelScale, PlacesTheFilterbankPointsOfAFourBandBank) {
  const float mel_max = hz_to_mel(8000.0f);
  const float expected[] = {0.0f, 603.2752f, 1237.3978f, 2305.1702f, 4294.3403f, 8000.002f};
  // Four bands need six points, that is five equal steps in mel, because each band reaches from
  // its left neighbour's centre to its right one's. The last point comes out slightly above 8000
  // Hz through float rounding.
  for (int i = 0; i < 6; ++i) EXPECT_NEAR(mel_to_hz((mel_max * static_cast<float>(i)) / 5.0f), expected[i], 2e-3) << i;
}

TEST(MelSpectrogram, CountsFramesWithoutPaddingAndRefusesTooShortWindows) {
  auto bank = MelFilterbank::create(kSpeech);
  ASSERT_TRUE(bank.ok());
  // Samples that do not complete a hop are dropped: 671 - 512 = 159 is one short of a hop and
  // leaves one frame, 672 gives two, and 16000 gives 15488 / 160 + 1 = 97.
  for (const auto& [n, frames] : {std::pair<std::size_t, std::size_t>{16000, 97}, {512, 1}, {671, 1}, {672, 2}}) {
    SCOPED_TRACE(n);
    auto mel = mel_spectrogram(std::vector<float>(n, 0.1f), 16000, kSpeech, *bank);
    ASSERT_TRUE(mel.ok());
    EXPECT_EQ(mel->n_frames, frames);
    EXPECT_EQ(mel->n_mels, 40u);
    EXPECT_EQ(mel->values.size(), 40 * frames);
  }
  // Drops the events of the successful calls above, so the count of two belongs to the refused
  // call alone.
  testing::clear_captured_events();
  auto too_short = mel_spectrogram(std::vector<float>(511), 16000, kSpeech, *bank);
  ASSERT_FALSE(too_short.ok());
  EXPECT_EQ(too_short.error().message(), "Audio preprocessing error: Audio segment too short for STFT");
  const auto events = testing::captured_events(kPreprocessAudioTarget);
  ASSERT_EQ(events.size(), 2u);
  // The duration differs from run to run, so it is copied from the event itself and only the rest
  // of the text is fixed.
  EXPECT_EQ(events[0].text, "stage=\"audio.preprocess.window_frame\" duration_ns=" + events[0].fields[1].second + " n_frames=0");
  EXPECT_EQ(events[1].fields[0].second, "\"audio.preprocess.fft\"");
}

// One frame at a time, the plain way: window, transform, power, each band's weights summed in
// increasing bin order, then decibels.
std::vector<float> frame_by_frame(const std::vector<float>& x, const AudioPreprocessConfig& config,
                                  const MelFilterbank& bank) {
  const std::vector<float> window = symmetric_hann(config.n_fft);
  auto fft = RealFft::create(config.n_fft);
  // The subtraction is unsigned, so x must hold at least n_fft samples or the frame count wraps to
  // a huge number.
  const std::size_t n_frames = (x.size() - config.n_fft) / config.hop_length + 1;
  std::vector<float> frame(config.n_fft), power(fft->bins()), out(bank.n_mels * n_frames);
  std::vector<std::complex<float>> bins(fft->bins());
  // A bank whose rows were cleared falls back to the dense matrix, where each band starts at bin 0
  // and covers n_freqs weights.
  const bool sparse = bank.rows.size() == bank.n_mels;
  for (std::size_t f = 0; f < n_frames; ++f) {
    for (std::size_t j = 0; j < config.n_fft; ++j) frame[j] = x[f * config.hop_length + j] * window[j];
    fft->forward(frame, bins);
    for (std::size_t k = 0; k < bins.size(); ++k) {
      const float re2 = bins[k].real() * bins[k].real();
      const float im2 = bins[k].imag() * bins[k].imag();
      power[k] = re2 + im2;
    }
    for (std::size_t m = 0; m < bank.n_mels; ++m) {
      const std::size_t start = sparse ? bank.rows[m].start : 0;
      const float* weights = sparse ? bank.rows[m].weights.data() : bank.weights.data() + m * bank.n_freqs;
      const std::size_t count = sparse ? bank.rows[m].weights.size() : bank.n_freqs;
      float sum = 0.0f;
      // Float addition is not associative. Callers compare for exact equality, so adding the bins
      // in another order could fail them.
      for (std::size_t j = 0; j < count; ++j) sum += weights[j] * power[start + j];
      out[m * n_frames + f] = sum;
    }
  }
  // Runs once after the last frame, because the floor depends on the loudest value of the whole
  // matrix and not of one frame.
  power_to_db(out, config.top_db);
  return out;
}

TEST(MelSpectrogram, BlocksOfFramesGiveTheValuesOfOneFrameAtATime) {
  struct Case {
    const char* name;
    AudioPreprocessConfig config;
    std::size_t frames;
    bool dense;
  };
  const Case cases[] = {
      {"one frame", kSpeech, 1, false},
      {"one block", kSpeech, kMelBlockFrames, false},
      {"a block and one frame", kSpeech, kMelBlockFrames + 1, false},
      {"a second of speech settings", kSpeech, 97, false},
      {"an odd FFT length", config_of(16000, 401, 100, 24, 30.0f, 7000.0f), 19, false},
      {"the dense rows of a filterbank without sparse ones", kSpeech, 13, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto bank = MelFilterbank::create(c.config);
    ASSERT_TRUE(bank.ok());
    // Without sparse rows both implementations have to read the dense weights, which should give
    // the same bits.
    if (c.dense) bank->rows.clear();
    // The 37 spare samples are fewer than any hop used here, so they add no frame and show that a
    // tail is ignored.
    std::vector<float> x = sine(1234.5f, 0.4f, 16000, c.config.n_fft + (c.frames - 1) * c.config.hop_length + 37);
    // Uneven offsets on every seventh sample spread energy over many bins, so a wrong bin or
    // weight shows up more readily than with a pure tone. At i = 7 the offset is 0.2 * 7 / 13,
    // about 0.108.
    for (std::size_t i = 0; i < x.size(); i += 7) x[i] += 0.2f * static_cast<float>(i % 13) / 13.0f;
    auto mel = mel_spectrogram(x, 16000, c.config, *bank);
    ASSERT_TRUE(mel.ok()) << mel.error().message();
    ASSERT_EQ(mel->n_frames, c.frames);
    // Exact equality of floats, with no tolerance: grouping frames into blocks may not change a
    // single rounding.
    EXPECT_EQ(mel->values, frame_by_frame(x, c.config, *bank));
  }
}

// 3000 frames in pieces of 512 and 120000 decibels in pieces of 65536: on one thread or many,
// the bits of one frame at a time.
TEST(MelSpectrogram, FramesAndDecibelsSpreadOverThreadsGiveTheBitsOfOneFrameAtATime) {
  auto bank = MelFilterbank::create(kSpeech);
  ASSERT_TRUE(bank.ok());
  // 512 + 2999 * 160 samples make 3000 frames, and 11 more are left over. That is five full pieces
  // of 512 frames and one of 440, so the last piece is a partial one.
  std::vector<float> x = sine(1234.5f, 0.4f, 16000, kSpeech.n_fft + 2999 * kSpeech.hop_length + 11);
  for (std::size_t i = 0; i < x.size(); i += 7) x[i] += 0.2f * static_cast<float>(i % 13) / 13.0f;
  const std::vector<float> expected = frame_by_frame(x, kSpeech, *bank);
  // Each worker count is held to the one expected matrix, so neither the split nor the order in
  // which threads finish may affect a value.
  for (std::uint32_t workers : {0u, 1u, 3u, 7u}) {
    SCOPED_TRACE(workers);
    const ParallelFor parallel = parallel_for(workers);
    auto mel = mel_spectrogram(x, 16000, kSpeech, *bank, &parallel);
    ASSERT_TRUE(mel.ok()) << mel.error().message();
    ASSERT_EQ(mel->n_frames, 3000u);
    EXPECT_EQ(mel->values, expected);
  }
}

// The vector decibels against 10 log10f per value: within 2 units in the last place (the
// floor and NaN exactly), the largest value minus top_db as the floor.
TEST(MelSpectrogram, DecibelsFourAtATimeStayWithinTwoUnitsOfTheScalarOnes) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The first entries are the edge cases: zero, a negative power, NaN, the 1e-10 limit itself and
  // a value just under it. Entry 8, 1e30, is the loudest, and the last check relies on that index.
  std::vector<float> powers{0.0f, -1.0f, nan, 1e-10f, 9.99e-11f, 1.0f, 10.0f, 1e-3f, 1e30f, 3.5e7f, 2.0f};
  std::uint32_t state = 11;
  for (int i = 0; i < 20000; ++i) {
    state = state * 1664525u + 1013904223u;
    // The top 24 bits of the state fit a float exactly and give a fraction in [0, 1), so the
    // exponent runs from -16 to just under 8. The fixed seed makes each run use the same powers.
    powers.push_back(std::pow(10.0f, static_cast<float>(state >> 8) / 16777216.0f * 24.0f - 16.0f));
  }
  std::vector<float> db = powers;
  // The loudest value is about 300 dB, so this floor lies near -700 dB and cannot hide a
  // difference from the scalar result.
  power_to_db(db, 1000.0f);
  for (std::size_t i = 0; i < powers.size(); ++i) {
    const float want = power_db(powers[i]);
    // For floats of the same sign, neighbouring values have neighbouring bit patterns, so the
    // integer difference counts units in the last place. Widening to 64 bits keeps the subtraction
    // from overflowing.
    const auto ulps = std::abs(static_cast<std::int64_t>(std::bit_cast<std::int32_t>(db[i])) -
                               static_cast<std::int64_t>(std::bit_cast<std::int32_t>(want)));
    EXPECT_LE(ulps, 2) << i << ": " << powers[i] << " gives " << db[i] << ", scalar " << want;
  }
  EXPECT_EQ(db[0], -100.0f);
  EXPECT_EQ(db[2], -100.0f);
  std::vector<float> floored = powers;
  power_to_db(floored, 80.0f);
  // The floor is now about 300 - 80 = 220 dB, which replaces each value except entry 8. Random
  // powers stay below 1e8, or 80 dB.
  for (std::size_t i = 0; i < powers.size(); ++i) EXPECT_EQ(floored[i], std::max(db[i], db[8] - 80.0f)) << i;
}

TEST(MelSpectrogram, DecibelsFollowTheLoudestValueOfTheCall) {
  auto bank = MelFilterbank::create(kSpeech);
  ASSERT_TRUE(bank.ok());
  auto silence = mel_spectrogram(std::vector<float>(4000, 0.0f), 16000, kSpeech, *bank);
  ASSERT_TRUE(silence.ok());
  // Zero power is limited to 1e-10, which is -100 dB. The relative floor would be -180 dB here and
  // changes nothing.
  EXPECT_TRUE(std::all_of(silence->values.begin(), silence->values.end(), [](float v) { return v == -100.0f; }));

  auto tone = mel_spectrogram(sine(1000.0f, 0.5f, 16000, 4000), 16000, kSpeech, *bank);
  ASSERT_TRUE(tone.ok());
  const float loudest = *std::max_element(tone->values.begin(), tone->values.end());
  const float quietest = *std::min_element(tone->values.begin(), tone->values.end());
  EXPECT_GT(loudest, 0.0f);
  // Equality shows that the floor was really applied, since some band of this tone would otherwise
  // be quieter.
  EXPECT_FLOAT_EQ(quietest, loudest - 80.0f);
  // The loudest band is the one around 1 kHz.
  const std::size_t band = static_cast<std::size_t>(std::max_element(tone->values.begin(), tone->values.end()) -
                                                    tone->values.begin()) / tone->n_frames;
  // Dividing the flat index by n_frames gives the band. Its centre is point band + 1 of the 42
  // points, which split the mel range into 41 steps.
  EXPECT_NEAR(mel_to_hz(hz_to_mel(8000.0f) * static_cast<float>(band + 1) / 41.0f), 1000.0f, 150.0f);

  // A symmetric Hann window of two points is zero at both ends, so even a loud constant signal has
  // no power and ends at -100 dB.
  const AudioPreprocessConfig two = config_of(16000, 2, 1, 1, 0.0f, 8000.0f);
  auto bank_two = MelFilterbank::create(two);
  ASSERT_TRUE(bank_two.ok());
  auto degenerate = mel_spectrogram(std::vector<float>(8, 1.0f), 16000, two, *bank_two);
  ASSERT_TRUE(degenerate.ok());
  EXPECT_TRUE(std::all_of(degenerate->values.begin(), degenerate->values.end(), [](float v) { return v == -100.0f; }));
}

TEST(PowerToDb, IgnoresNanAndFloorsBelowTheLoudest) {
  std::vector<float> values = {1.0f, 1000.0f, 0.0f, std::nanf(""), 1e-3f};
  power_to_db(values, 40.0f);
  // The loudest value, 1000, is 30 dB, so the floor is 30 - 40 = -10 dB. NaN does not disturb that
  // maximum and takes the floor; 1e-3 would be -30 dB and is raised.
  EXPECT_EQ(values, (std::vector<float>{0.0f, 30.0f, -10.0f, -10.0f, -10.0f}));
}

TEST(FillHighfreq, FillsTheBandsAboveTheSourceNyquistFromTheLowestLevels) {
  // 4 bands up to 8 kHz at a model rate of 16 kHz from an 8 kHz recording: the two upper bands
  // (2836 and 8000 Hz) lie above the 1500 Hz cutoff.
  const AudioPreprocessConfig config = config_of(16000, 512, 160, 4, 0.0f, 8000.0f, 60.0f, true);
  // Four bands of three frames each: the first six values are the kept bands, and the nines stand
  // where the fill must go.
  std::vector<float> values = {25.0f, -70.0f, 3.0f, 1.0f, 2.0f, 4.0f, 9.0f, 9.0f, 9.0f, 9.0f, 9.0f, 9.0f};
  apply_fill_highfreq(values, 4, 3, 8000, config);
  // Six reference values: the fill is their smallest (-70), then everything is clamped to [-60, 20].
  EXPECT_EQ(values, (std::vector<float>{20.0f, -60.0f, 3.0f, 1.0f, 2.0f, 4.0f, -60.0f, -60.0f, -60.0f, -60.0f, -60.0f, -60.0f}));

  struct Case {
    std::size_t frames;
    float expected;
  };
  // One kept band of 25 or 100 values 1, 2, ...: the 3rd and the 10th smallest.
  for (const Case& c : {Case{25, 3.0f}, Case{100, 10.0f}, Case{7, 1.0f}}) {
    SCOPED_TRACE(c.frames);
    const AudioPreprocessConfig two_bands = config_of(16000, 512, 160, 2, 0.0f, 8000.0f, 80.0f, true);
    std::vector<float> v(2 * c.frames, 5.0f);
    // Values fall from the frame count to 1, so the k-th smallest is k itself and position alone
    // cannot give the answer. The rank is a tenth of the count: 25 gives 2.5 and takes the 3rd, 7
    // gives 0.7 and takes the 1st.
    for (std::size_t f = 0; f < c.frames; ++f) v[f] = static_cast<float>(c.frames - f);
    apply_fill_highfreq(v, 2, c.frames, 8000, two_bands);
    EXPECT_TRUE(std::all_of(v.begin() + static_cast<std::ptrdiff_t>(c.frames), v.end(), [&](float x) { return x == c.expected; }));
  }
}

TEST(FillHighfreq, LeavesTheMatrixAloneWithoutBandsToFillOrToFillFrom) {
  struct Case {
    const char* name;
    AudioPreprocessConfig config;
    std::uint32_t source_rate;
  };
  const Case cases[] = {
      // Cutoff 19550 Hz: no band above it.
      {"nothing above the cutoff", config_of(48000, 1024, 480, 8, 0.0f, 16000.0f, 80.0f, true), 44100},
      // Cutoff -500 Hz: every band above it, nothing to take the level from.
      {"everything above the cutoff", config_of(16000, 512, 160, 4, 0.0f, 8000.0f, 80.0f, true), 4000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> values(c.config.n_mels * 2, 50.0f);
    // Both 50 and -120 lie outside the [-80, 20] range of the clamp, so an unchanged matrix proves
    // that the clamp is skipped as well as the fill.
    values[1] = -120.0f;
    const std::vector<float> before = values;
    apply_fill_highfreq(values, c.config.n_mels, 2, c.source_rate, c.config);
    EXPECT_EQ(values, before);
  }
}

TEST(MelSpectrogram, RunsTheFillOnlyForRecordingsBelowTheModelRate) {
  AudioPreprocessConfig config = kSpeech;
  auto bank = MelFilterbank::create(config);
  ASSERT_TRUE(bank.ok());
  const std::vector<float> x = sine(440.0f, 0.3f, 16000, 2000);
  struct Case {
    bool fill;
    std::uint32_t source_rate;
    bool logged;
  };
  // The fill needs both the flag and a source rate below the model's 16000. An equal rate does not
  // count.
  for (const Case& c : {Case{true, 8000, true}, Case{true, 16000, false}, Case{false, 8000, false}, Case{true, 44100, false}}) {
    SCOPED_TRACE(std::to_string(c.fill) + " " + std::to_string(c.source_rate));
    config.fill_highfreq = c.fill;
    testing::clear_captured_events();
    ASSERT_TRUE(mel_spectrogram(x, c.source_rate, config, *bank).ok());
    const auto seen = stages();
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "\"audio.preprocess.fill_highfreq\""), c.logged ? 1 : 0);
    // Four stages are logged on each successful run, and the fill adds a fifth.
    EXPECT_EQ(seen.size(), c.logged ? 5u : 4u);
  }
}

TEST(AudioPreprocessConfig, ValidatesInOrderWithItsTexts) {
  struct Case {
    AudioPreprocessConfig config;
    const char* text;
  };
  // Checks run in a fixed order and stop at the first failure: the first case also has a bad
  // n_fft, hop and band count, yet only the sample rate is named.
  const Case cases[] = {
      {config_of(0, 1, 0, 0, 0.0f, 8000.0f), "audio sample_rate must be greater than 0"},
      {config_of(16000, 1, 160, 40, 0.0f, 8000.0f), "audio n_fft must be at least 2, got 1"},
      {config_of(16000, 512, 0, 40, 0.0f, 8000.0f), "audio hop_length must be greater than 0"},
      {config_of(16000, 512, 160, 0, 0.0f, 8000.0f), "audio n_mels must be greater than 0"},
      {config_of(16000, 512, 160, 40, -1.0f, 8000.0f),
       "audio frequency bounds must be finite with 0 <= fmin < fmax, got fmin=-1 fmax=8000"},
      {config_of(16000, 512, 160, 40, 100.0f, 100.0f),
       "audio frequency bounds must be finite with 0 <= fmin < fmax, got fmin=100 fmax=100"},
      {config_of(16000, 512, 160, 40, 0.0f, 9000.0f), "audio fmax must not exceed Nyquist frequency 8000, got 9000"},
      {config_of(16000, 512, 160, 40, 0.0f, 8000.0f, 0.0f), "audio top_db must be finite and positive, got 0"},
      {config_of(16000, 512, 160, 40, 0.0f, 8000.0f, std::nanf("")), "audio top_db must be finite and positive, got NaN"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto checked = c.config.validate();
    ASSERT_FALSE(checked.ok());
    EXPECT_EQ(checked.error().message(), std::string("Audio preprocessing error: ") + c.text);
    // Building a filterbank must refuse the same settings, so no bank can exist for them.
    EXPECT_FALSE(MelFilterbank::create(c.config).ok());
  }
  // Negative zero compares equal to zero and therefore passes the lower bound.
  EXPECT_TRUE(config_of(16000, 512, 160, 40, -0.0f, 8000.0f).validate().ok());
}

TEST(MelSpectrogram, RefusesAFilterbankOfOtherDimensions) {
  auto bank = MelFilterbank::create(config_of(16000, 1024, 160, 40, 0.0f, 8000.0f));
  ASSERT_TRUE(bank.ok());
  auto mismatch = mel_spectrogram(std::vector<float>(2000), 16000, kSpeech, *bank);
  ASSERT_FALSE(mismatch.ok());
  EXPECT_EQ(mismatch.error().message(),
            "Audio preprocessing error: mel filterbank dimensions do not match config: filterbank n_mels=40 "
            "n_freqs=513, expected n_mels=40 n_freqs=257");
  MelFilterbank broken = *bank;
  // One weight short of 40 * 513 = 20520. This bank also differs from the config, so the message
  // shows that its own consistency is checked before the match.
  broken.weights.pop_back();
  auto invalid = mel_spectrogram(std::vector<float>(2000), 16000, kSpeech, broken);
  ASSERT_FALSE(invalid.ok());
  EXPECT_EQ(invalid.error().message(),
            "Audio preprocessing error: invalid mel filterbank dimensions: n_mels=40 n_freqs=513 data_len=20519");
}

}  // namespace
}  // namespace zembrel
