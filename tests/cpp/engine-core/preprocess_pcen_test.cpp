/*
 * Tests the PCEN audio front end and the numeric steps beneath it. One group covers configuration
 * and the schedule that cuts a recording into clips at its own sample rate; a clip is then
 * resampled, brought to the exact clip length and turned into the model input. Another takes the
 * steps alone: PCEN, mean subtraction, bilinear resize and the polyphase resampler. The last
 * compares resampler, filter taps, STFT, FFT and PCEN with stored reference arrays, which an index
 * file pairs with their parameters.
 */
#include "zembrel/core/preprocess_pcen.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "support/audio_fixtures.h"
#include "support/test_models.h"
#include "zembrel/core/fft.h"

namespace zembrel {
namespace {

// The smallest front end with `clip_samples` at `model_rate`: two bins, two frames.
PcenFrontend schedule_frontend(std::uint32_t model_rate, std::size_t clip_samples) {
  PcenSpectrogramConfig c = testing::pcen_config_16k();
  c.sample_rate = model_rate;
  c.n_fft = 2;
  c.hop_length = clip_samples;
  c.fmin = static_cast<float>(model_rate) / 4.0f;
  c.fmax = static_cast<float>(model_rate) / 2.0f;
  c.resize_factor = 1.0f;
  c.model_time_frames = 2;
  auto frontend = PcenFrontend::create(c, clip_samples);
  // Not an ASSERT, because gtest's fatal assertions work only in functions that return void.
  EXPECT_TRUE(frontend.ok()) << frontend.error().message();
  return std::move(*frontend);
}

// Gives "ok" for success, so an unexpected success fails with a readable difference.
std::string error_of(const auto& result) { return result.ok() ? std::string("ok") : result.error().message(); }

TEST(PcenFrontend, CropsTheBandAgainstHalfTheFftPlusOneBins) {
  struct Case {
    float fmin, fmax;
    std::size_t lo, hi;
  } cases[] = {{500.0f, 8000.0f, 16, 257}, {500.0f, 4000.0f, 16, 128}, {31.25f, 250.0f, 1, 8}};
  // A frequency is scaled by the 257 bins over half the sample rate, not by the bin spacing: 500 /
  // 8000 x 257 = 16.06 gives 16, 4000 gives 128.5 and then 128, and 8000 gives 257. The upper
  // index is exclusive, so 257 includes the last bin, 256.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fmax);
    PcenSpectrogramConfig config = testing::pcen_config_16k();
    config.fmin = c.fmin;
    config.fmax = c.fmax;
    auto frontend = PcenFrontend::create(config, 16000);
    ASSERT_TRUE(frontend.ok()) << frontend.error().message();
    EXPECT_EQ(frontend->crop_lo(), c.lo);
    EXPECT_EQ(frontend->crop_hi(), c.hi);
  }
}

TEST(PcenFrontend, RefusesConfigurationsThatCannotMakeTheModelInput) {
  // The two members with defaults stand last so that most rows can leave them out.
  struct Case {
    const char* name;
    float fmin, fmax;
    std::size_t clip_samples;
    std::uint64_t model_time_frames;
    const char* message;
    std::size_t hop_length = 320;
    std::size_t spec_height = 32;
  } cases[] = {
      {"dc bin", 0.0f, 8000.0f, 16000, 25,
       "Audio preprocessing error: frequency 0 Hz does not map to a valid positive STFT bin"},
      {"empty band", 500.0f, 510.0f, 16000, 25, "Audio preprocessing error: invalid PCEN frequency crop [16,16) for n_fft 512"},
      {"short clip", 500.0f, 8000.0f, 511, 1, "Audio preprocessing error: PCEN clip has 511 samples, fewer than n_fft 512"},
      {"frame count", 500.0f, 8000.0f, 16000, 26,
       "Audio preprocessing error: PCEN fixed clip produces 25 model frames, expected 26"},
      // Buffers of one clip beyond a gibibyte, refused by their sizes before any recording is read.
      {"clip samples", 500.0f, 8000.0f, 300'000'320, 468'751,
       "Audio preprocessing error: cannot allocate 1 \xc3\x97 300000320 values for a PCEN clip"},
      {"spectrogram", 500.0f, 8000.0f, 2'000'001, 1'000'001,
       "Audio preprocessing error: cannot allocate 241 \xc3\x97 2000002 values for a PCEN spectrogram", 1},
      {"model input", 500.0f, 8000.0f, 16000, 25,
       "Audio preprocessing error: cannot allocate 268435456 \xc3\x97 25 values for a PCEN model input", 320,
       std::size_t{1} << 28},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PcenSpectrogramConfig config = testing::pcen_config_16k();
    config.fmin = c.fmin;
    config.fmax = c.fmax;
    config.model_time_frames = c.model_time_frames;
    config.hop_length = c.hop_length;
    config.spec_height = c.spec_height;
    // As the event runner makes its front end.
    auto frontend = PcenFrontend::create(config, c.clip_samples);
    // A configuration can be refused at either of two steps, so the message is taken from creation
    // if that failed and from the buffer check otherwise.
    EXPECT_EQ(frontend ? error_of(frontend->check_clip_buffers()) : error_of(frontend), c.message);
  }
}

// A periodic window divides by 512, which puts the peak exactly on sample 256 and mirrors 128 onto
// 384. The symmetric form divides by 511, would have no sample at its peak and would mirror 128
// onto 383.
TEST(PcenFrontend, WindowIsThePeriodicHann) {
  auto frontend = PcenFrontend::create(testing::pcen_config_16k(), 16000);
  ASSERT_TRUE(frontend.ok());
  const auto window = frontend->window();
  ASSERT_EQ(window.size(), 512u);
  EXPECT_EQ(window[0], 0.0f);
  EXPECT_FLOAT_EQ(window[256], 1.0f);
  EXPECT_FLOAT_EQ(window[128], window[384]);
}

TEST(PcenSchedule, BoundariesAreExactAndTiesGoToEven) {
  // Boundary k is k x clip_samples x source_rate / model_rate, rounded once from the exact product
  // so that errors do not add up over a long recording. At 2.5 samples a clip the exact positions
  // 2.5, 5, 7.5 and 10 round to 2, 5, 8 and 10, so clips are 2 or 3 samples long.
  struct Case {
    std::uint32_t model_rate, source_rate;
    std::size_t clip_samples;
    std::vector<std::uint64_t> boundaries;  // B(0), B(1), ...
  } cases[] = {
      {16000, 44100, 48000, {0, 132300, 264600}},
      {16000, 22050, 48000, {0, 66150, 132300}},
      // 2.5 source samples a clip.
      {2, 1, 5, {0, 2, 5, 8, 10}},
      {16000, 8000, 5, {0, 2, 5, 8, 10}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source_rate);
    PcenFrontend frontend = schedule_frontend(c.model_rate, c.clip_samples);
    for (std::size_t k = 0; k < c.boundaries.size(); ++k) {
      auto boundary = frontend.source_clip_boundary(k, c.source_rate);
      ASSERT_TRUE(boundary.ok()) << boundary.error().message();
      EXPECT_EQ(*boundary, c.boundaries[k]) << "k=" << k;
    }
    // A range runs from its own boundary to the next one, end exclusive, so neighbouring clips
    // neither overlap nor leave a gap.
    auto range = frontend.source_clip_range(1, c.source_rate);
    ASSERT_TRUE(range.ok());
    EXPECT_EQ(range->start, c.boundaries[1]);
    EXPECT_EQ(range->end, c.boundaries[2]);
  }
}

TEST(PcenSchedule, CountsOnlyCompleteClipsAndCoversTheirDuration) {
  PcenFrontend frontend = schedule_frontend(16000, 48000);
  struct Case {
    std::uint64_t samples;
    std::uint32_t source_rate;
    std::uint64_t clips;
    float analyzed_s;
  } cases[] = {
      {47999, 16000, 0, 0.0f}, {48000, 16000, 1, 3.0f}, {120000, 16000, 2, 6.0f},
      {132299, 44100, 0, 0.0f}, {132300, 44100, 1, 3.0f}, {330750, 44100, 2, 6.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.samples);
    auto count = frontend.complete_source_clip_count(c.samples, c.source_rate);
    ASSERT_TRUE(count.ok()) << count.error().message();
    EXPECT_EQ(*count, c.clips);
    const float decoded_s = static_cast<float>(c.samples) / static_cast<float>(c.source_rate);
    auto analyzed = frontend.analyzed_source_duration_s(*count, c.source_rate, decoded_s);
    ASSERT_TRUE(analyzed.ok());
    EXPECT_EQ(*analyzed, c.analyzed_s);
  }
}

// The closed form against the definition: the largest k whose clips all lie inside n samples and
// none of which is empty.
TEST(PcenSchedule, ClipCountMatchesTheBoundariesForEveryLength) {
  // Several rows have clips shorter than one source sample, where rounding can make a clip empty.
  // For {6, 1, 5} a clip is 0.83 samples and the boundaries are 0, 1, 2, 2: the third clip is
  // empty, so the count stays at 2 however long the recording is.
  struct Case {
    std::uint32_t model_rate, source_rate;
    std::size_t clip_samples;
  } cases[] = {{2, 1, 5},   {16000, 22050, 10}, {16000, 44100, 7}, {3, 2, 2}, {7, 3, 2},
               {16000, 7000, 2}, {5, 2, 2}, {9, 4, 2}, {6, 1, 5}};
  for (const Case& c : cases) {
    PcenFrontend frontend = schedule_frontend(c.model_rate, c.clip_samples);
    for (std::uint64_t n = 0; n < 60; ++n) {
      SCOPED_TRACE(std::to_string(c.source_rate) + "/" + std::to_string(c.model_rate) + " n=" + std::to_string(n));
      std::uint64_t expected = 0;
      // The first condition stops at the end of the recording, the second at the first empty clip.
      // Without the second, a run of equal boundaries would be counted as clips.
      while (*frontend.source_clip_boundary(expected + 1, c.source_rate) <= n &&
             *frontend.source_clip_boundary(expected + 1, c.source_rate) >
                 *frontend.source_clip_boundary(expected, c.source_rate))
        ++expected;
      auto count = frontend.complete_source_clip_count(n, c.source_rate);
      ASSERT_TRUE(count.ok());
      EXPECT_EQ(*count, expected);
    }
  }
}

TEST(PcenSchedule, ReportsOverflowsAndBadRates) {
  PcenFrontend frontend = schedule_frontend(16000, 48000);
  EXPECT_EQ(error_of(frontend.source_clip_ratio(0)),
            "Audio preprocessing error: PCEN sample rates must be positive, got source 0 and model 16000");
  // The range needs boundary index + 1, which does not exist for the largest 64-bit index. That is
  // reported as its own error instead of wrapping to 0.
  EXPECT_EQ(error_of(frontend.source_clip_range(std::numeric_limits<std::uint64_t>::max(), 16000)),
            "Audio preprocessing error: PCEN source clip index overflowed usize");
  // 2^60 x 48000 passes 64 bits but still fits the 128-bit intermediate, so the failure is in
  // narrowing the result.
  EXPECT_EQ(error_of(frontend.source_clip_boundary(std::uint64_t{1} << 60, 16000)),
            "Audio preprocessing error: PCEN source clip boundary overflowed usize");
  // Here the unreduced product 2^40 x 2^62 x 2^31 = 2^133 passes even 128 bits. That a front end
  // with a clip of 2^62 samples can be created also shows that creation does not allocate the
  // clip; buffer sizes are the business of check_clip_buffers.
  PcenFrontend huge = schedule_frontend(16000, std::size_t{1} << 62);
  EXPECT_EQ(error_of(huge.source_clip_boundary(std::uint64_t{1} << 40, 1u << 31)),
            "Audio preprocessing error: PCEN source clip boundary overflowed u128");
  EXPECT_EQ(error_of(frontend.analyzed_source_duration_s(1, 16000, std::nanf(""))),
            "Audio preprocessing error: PCEN decoded duration must be finite and nonnegative, got NaN");
  EXPECT_EQ(error_of(frontend.analyzed_source_duration_s(1, 16000, -1.0f)),
            "Audio preprocessing error: PCEN decoded duration must be finite and nonnegative, got -1");
  // -0.0 is not below zero, so it passes as a nonnegative duration.
  EXPECT_EQ(*frontend.analyzed_source_duration_s(0, 16000, -0.0f), 0.0f);
}

TEST(PcenSourceClip, ComesOutAtExactlyTheClipLength) {
  // 2.5 source samples a clip: clip 0 has 2 (resampled to 4, one zero appended), clip 1 has 3 (6, one cut).
  PcenFrontend frontend = schedule_frontend(16000, 5);
  const std::vector<float> source = {0.1f, 0.4f, -0.3f, 0.2f, 0.6f};
  auto first = frontend.prepare_source_clip(std::span(source).subspan(0, 2), 8000, 0);
  ASSERT_TRUE(first.ok()) << first.error().message();
  // The resampler on its own supplies the reference, so this test covers only the padding and
  // cutting around it. Doubling the rate makes 2 samples into 4 and 3 into 6, and the model needs
  // 5 both times.
  const std::vector<float> resampled = *scipy_resample_poly(std::span(source).subspan(0, 2), 8000, 16000);
  ASSERT_EQ(resampled.size(), 4u);
  EXPECT_EQ(*first, (std::vector<float>{resampled[0], resampled[1], resampled[2], resampled[3], 0.0f}));
  auto second = frontend.prepare_source_clip(std::span(source).subspan(2, 3), 8000, 1);
  ASSERT_TRUE(second.ok());
  const std::vector<float> longer = *scipy_resample_poly(std::span(source).subspan(2, 3), 8000, 16000);
  ASSERT_EQ(longer.size(), 6u);
  EXPECT_EQ(*second, std::vector<float>(longer.begin(), longer.begin() + 5));

  // At the model rate the clip comes back unchanged, with neither padding nor cutting.
  auto same_rate = frontend.prepare_source_clip(source, 16000, 0);
  EXPECT_EQ(*same_rate, source);
  // The required length depends on the clip index: 3 samples are right for clip 1 but wrong for
  // clip 0, which covers 0..2.
  EXPECT_EQ(error_of(frontend.prepare_source_clip(std::span(source).subspan(0, 3), 8000, 0)),
            "Audio preprocessing error: PCEN source clip requires exactly 2 samples at 8000 Hz for clip 0 (0..2), got 3");
}

// Padding and cutting happen in prepare_source_clip only; these two methods accept the exact
// length or nothing. Each checks for itself, with its own wording, since either can be called
// directly.
TEST(PcenFrontend, RefusesClipsOfAnotherLength) {
  auto frontend = PcenFrontend::create(testing::pcen_config_16k(), 16000);
  ASSERT_TRUE(frontend.ok());
  const std::vector<float> short_clip(15999, 0.0f);
  EXPECT_EQ(error_of(frontend->preprocess_clip(short_clip)),
            "Audio preprocessing error: PCEN frontend requires exactly 16000 samples, got 15999");
  EXPECT_EQ(error_of(frontend->stft_crop(short_clip)),
            "Audio preprocessing error: PCEN STFT requires exactly 16000 samples, got 15999");
}

TEST(PcenFrontend, SilenceGivesAZeroModelInputOfTheModelsShape) {
  auto frontend = PcenFrontend::create(testing::pcen_config_16k(), 16000);
  ASSERT_TRUE(frontend.ok());
  auto input = frontend->preprocess_clip(std::vector<float>(16000, 0.0f));
  ASSERT_TRUE(input.ok()) << input.error().message();
  // The shape is 32 bands by 25 frames. A 0 / 0 in the gain step would show up here, because NaN
  // compares unequal to zero.
  EXPECT_EQ(*input, std::vector<float>(32 * 25, 0.0f));
}

TEST(PcenSteps, ZeroRowsStayZeroAndMeansAreRemovedWithoutGoingNegative) {
  PcenSpectrogramConfig config = testing::pcen_config_16k();
  // Two rows of three frames, the first of them silent; only that row is compared, as its result
  // is known without computing PCEN.
  const std::vector<float> values = {0.0f, 0.0f, 0.0f, 1.0f, 4.0f, 2.0f};
  auto normalised = apply_pcen(values, 2, 3, config);
  ASSERT_TRUE(normalised.ok());
  EXPECT_EQ((std::vector<float>(normalised->begin(), normalised->begin() + 3)), std::vector<float>(3, 0.0f));
  // The mean is taken for each row and negative results are raised to 0: {1, 2, 6} has mean 3,
  // giving -2, -1, 3 and then 0, 0, 3. The row of -1 equals its own mean and becomes 0.
  auto centred = spectral_mean_subtraction(std::vector<float>{1.0f, 2.0f, 6.0f, -1.0f, -1.0f, -1.0f}, 2, 3);
  ASSERT_TRUE(centred.ok());
  EXPECT_EQ(*centred, (std::vector<float>{0.0f, 0.0f, 3.0f, 0.0f, 0.0f, 0.0f}));
}

// The value count is checked against rows x cols, and a zero dimension does not get round it: 0 x
// 5 expects no values, so five are refused.
TEST(PcenSteps, RefuseMisshapenOrNonFiniteInput) {
  const PcenSpectrogramConfig config = testing::pcen_config_16k();
  const std::vector<float> five(5, 1.0f);
  const std::vector<float> with_nan = {1.0f, std::nanf(""), 1.0f, 1.0f};
  EXPECT_EQ(error_of(apply_pcen(five, 2, 3, config)),
            "Audio preprocessing error: PCEN input has 5 values, expected 2 × 3");
  EXPECT_EQ(error_of(apply_pcen(with_nan, 2, 2, config)),
            "Audio preprocessing error: PCEN input contains non-finite values");
  EXPECT_EQ(error_of(spectral_mean_subtraction(five, 0, 5)),
            "Audio preprocessing error: spectral-mean input has 5 values, expected 0 × 5");
  EXPECT_EQ(error_of(resize_bilinear_half_pixel(with_nan, 2, 2, 1, 1)),
            "Audio preprocessing error: resize input contains non-finite values");
  EXPECT_EQ(error_of(resize_bilinear_half_pixel(five, 1, 5, 0, 3)),
            "Audio preprocessing error: resize output dimensions must be positive");
  // Finite input can still overflow in the power step, so the output is checked for non-finite
  // values as well.
  PcenSpectrogramConfig overflowing = config;
  overflowing.pcen_power = 1000.0;
  overflowing.pcen_input_scale = 1e6;
  EXPECT_EQ(error_of(apply_pcen(five, 1, 5, overflowing)), "Audio preprocessing error: PCEN produced non-finite values");
}

TEST(PcenSteps, ResizeSamplesHalfPixelCentres) {
  // Each input row holds its own index, so an output row reads back the position it sampled.
  std::vector<float> rows(257);
  for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = static_cast<float>(i);
  auto shrunk = resize_bilinear_half_pixel(rows, 257, 1, 128, 1);
  ASSERT_TRUE(shrunk.ok());
  EXPECT_EQ((*shrunk)[0], 0.50390625f);
  EXPECT_EQ((*shrunk)[127], 2.0078125f * 127.5f - 0.5f);

  // Enlarging clamps the first and last positions to the edges.
  auto grown = resize_bilinear_half_pixel(std::vector<float>{0.0f, 4.0f}, 1, 2, 1, 4);
  ASSERT_TRUE(grown.ok());
  EXPECT_EQ(*grown, (std::vector<float>{0.0f, 1.0f, 3.0f, 4.0f}));
  const std::vector<float> square = {1.0f, 2.0f, 3.0f, 4.0f};
  EXPECT_EQ(*resize_bilinear_half_pixel(square, 2, 2, 2, 2), square);
}

// Rates are divided by their common divisor: 22050 and 16000 become down 441 and up 320. The
// filter has 20 x max(up, down) + 1 taps, here 8821, and its half length 4410 sets the padding:
// 441 - 4410 % 441 = 441 zeros in front, then (4410 + 441) / 441 = 11 outputs removed to undo the
// delay.
TEST(PolyphaseResampler, DerivesItsFilterFromTheReducedRates) {
  struct Case {
    std::uint32_t source, target;
    PolyphaseGeometry geometry;
  } cases[] = {
      {48000, 16000, {1, 3, 61, 3, 11}},
      {22050, 16000, {320, 441, 8821, 441 - 4410 % 441, (4410 + 441 - 4410 % 441) / 441}},
      {16000, 48000, {3, 1, 61, 1, 31}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    auto geometry = polyphase_geometry(c.source, c.target);
    ASSERT_TRUE(geometry.ok());
    EXPECT_EQ(geometry->up, c.geometry.up);
    EXPECT_EQ(geometry->down, c.geometry.down);
    EXPECT_EQ(geometry->numtaps, c.geometry.numtaps);
    EXPECT_EQ(geometry->pre_pad, c.geometry.pre_pad);
    EXPECT_EQ(geometry->pre_remove, c.geometry.pre_remove);
  }
  auto resampled = scipy_resample_poly(std::vector<float>(48000, 0.25f), 48000, 16000);
  ASSERT_TRUE(resampled.ok());
  EXPECT_EQ(resampled->size(), 16000u);
}

TEST(PolyphaseResampler, RefusesZeroRatesAndFiltersPastTheTapLimit) {
  const std::vector<float> samples(10, 0.5f);
  EXPECT_EQ(error_of(scipy_resample_poly(samples, 0, 16000)), "Failed to resample audio: sample rates must be positive");
  // The two rates have no common divisor, so nothing cancels and the filter would need 20 x
  // 4294967291 + 1 taps. The limit of 20000001 is the same formula at one million, which is why
  // 1000000 passes below and 1000001 does not.
  EXPECT_EQ(error_of(scipy_resample_poly(samples, 4294967291u, 16000)),
            "Failed to resample audio: resampling 4294967291 Hz to 16000 Hz needs a filter of 85899345821 taps, "
            "more than the 20000001 supported");
  // The largest accepted reduced ratio term, one million.
  EXPECT_TRUE(polyphase_geometry(1000000, 1).ok());
  EXPECT_FALSE(polyphase_geometry(1000001, 1).ok());
  // Equal rates return the input without filtering it, and empty input gives empty output instead
  // of an error.
  EXPECT_EQ(*scipy_resample_poly(samples, 16000, 16000), samples);
  EXPECT_TRUE(scipy_resample_poly({}, 44100, 16000)->empty());
}

// ---- Against SciPy and NumPy, from the arrays the test model writer computed ----

std::filesystem::path reference_dir() { return testing::test_models("pcen_references"); }

// Reads a headerless dump of T in the machine's byte order, so T has to be the element type the
// file was written with: float for inputs, double for expected values. Bytes that do not fill a
// whole element are dropped. A file that cannot be opened gives an empty vector, which the size
// comparisons in the tests have to catch.
template <class T>
std::vector<T> read_array(const std::string& name) {
  std::ifstream in(reference_dir() / name, std::ios::binary);
  // The extra parentheses keep this from being parsed as a function declaration.
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<T> values(bytes.size() / sizeof(T));
  std::memcpy(values.data(), bytes.data(), values.size() * sizeof(T));
  return values;
}

// The index lines of one kind, split into words.
std::vector<std::vector<std::string>> reference_cases(const std::string& kind) {
  std::ifstream index(reference_dir() / "index.txt");
  EXPECT_TRUE(index.good()) << "no reference index under " << reference_dir();
  std::vector<std::vector<std::string>> cases;
  for (std::string line; std::getline(index, line);) {
    std::istringstream words(line);
    std::vector<std::string> fields;
    for (std::string word; words >> word;) fields.push_back(word);
    // The kind stays in fields[0], so parameters start at index 1 in the tests below.
    if (!fields.empty() && fields[0] == kind) cases.push_back(fields);
  }
  // Without this check, a missing kind would leave the test loop with nothing to do and the test
  // would pass.
  EXPECT_FALSE(cases.empty()) << kind;
  return cases;
}

TEST(PcenReferences, ResamplerMatchesScipyResamplePoly) {
  for (const auto& c : reference_cases("resample")) {
    SCOPED_TRACE(c[1] + " -> " + c[2] + " " + c[3]);
    // Fields are the source rate, the target rate, the input file and the expected file. The size
    // is asserted first, since the loop indexes both arrays by the expected length.
    const auto x = read_array<float>(c[3]);
    const auto expected = read_array<double>(c[4]);
    auto y = scipy_resample_poly(x, static_cast<std::uint32_t>(std::stoul(c[1])),
                                 static_cast<std::uint32_t>(std::stoul(c[2])));
    ASSERT_TRUE(y.ok()) << y.error().message();
    ASSERT_EQ(y->size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR((*y)[i], expected[i], 1e-5) << i;
  }
}

TEST(PcenReferences, KaiserTapsMatchScipyFirwin) {
  for (const auto& c : reference_cases("firwin")) {
    SCOPED_TRACE(c[1]);
    const auto expected = read_array<double>(c[3]);
    // Fields 1 and 2 are the tap count and the cutoff. The tighter bound of 1e-7 suits taps, which
    // are small numbers.
    const std::vector<float> taps = firwin_kaiser(std::stoul(c[1]), std::stod(c[2]));
    ASSERT_EQ(taps.size(), expected.size());
    for (std::size_t i = 0; i < taps.size(); ++i) EXPECT_NEAR(taps[i], expected[i], 1e-7) << i;
  }
}

TEST(PcenReferences, StftMatchesNumpyReflectPaddedFrames) {
  for (const auto& c : reference_cases("stft")) {
    SCOPED_TRACE(c[1]);
    PcenSpectrogramConfig config = testing::pcen_config_16k();
    config.sample_rate = static_cast<std::uint32_t>(std::stoul(c[1]));
    config.n_fft = std::stoul(c[2]);
    config.hop_length = std::stoul(c[3]);
    config.fmin = std::stof(c[4]);
    config.fmax = std::stof(c[5]);
    const std::size_t clip_samples = std::stoul(c[6]);
    config.resize_factor = 1.0f;
    // A frame is centred on every hop including both ends, hence the extra one. At a resize factor
    // of 1 the model frames equal the STFT frames, and creation refuses any other count.
    config.model_time_frames = clip_samples / config.hop_length + 1;
    auto frontend = PcenFrontend::create(config, clip_samples);
    ASSERT_TRUE(frontend.ok()) << frontend.error().message();
    auto spectrogram = frontend->stft_crop(read_array<float>(c[7]));
    ASSERT_TRUE(spectrogram.ok());
    const auto expected = read_array<double>(c[8]);
    ASSERT_EQ(spectrogram->values.size(), expected.size());
    EXPECT_EQ(spectrogram->cols, config.model_time_frames);
    // The tolerance grows with the expected value, as float errors do, while the constant 1 keeps
    // it from vanishing for bins near zero.
    for (std::size_t i = 0; i < expected.size(); ++i)
      EXPECT_NEAR(spectrogram->values[i], expected[i], 1e-4 * (1.0 + expected[i])) << i;
  }
}

// Every bin within 1e-6 of the spectrum's root mean square magnitude plus 2e-6 of its own: errors
// of single-precision rounding over log2(n) stages, far below those of a wrong twiddle or bin.
TEST(PcenReferences, RealFftMatchesNumpyRfftForEveryPowerOfTwo) {
  const auto cases = reference_cases("rfft");
  // One case for each transform size; the exact count catches an index that lost some of them.
  EXPECT_EQ(cases.size(), 11u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c[1]);
    const std::size_t n = std::stoul(c[1]);
    const auto x = read_array<float>(c[2]);
    const auto expected = read_array<double>(c[3]);
    auto fft = RealFft::create(n);
    ASSERT_TRUE(fft.ok());
    // The reference stores each bin as a real and an imaginary double side by side, so it has
    // twice as many values as there are bins.
    ASSERT_EQ(expected.size(), 2 * fft->bins());
    std::vector<std::complex<float>> bins(fft->bins());
    fft->forward(x, bins);
    // Rounding errors spread over the whole spectrum, so a bin whose true value is near zero needs
    // a bound taken from the overall magnitude rather than from itself.
    double energy = 0.0;
    for (double v : expected) energy += v * v;
    const double rms = std::sqrt(energy / static_cast<double>(bins.size()));
    for (std::size_t k = 0; k < bins.size(); ++k) {
      const std::complex<double> want(expected[2 * k], expected[2 * k + 1]);
      const std::complex<double> got(bins[k].real(), bins[k].imag());
      EXPECT_LE(std::abs(got - want), 1e-6 * rms + 2e-6 * std::abs(want)) << "bin " << k;
    }
    // The split form holds the same bits.
    std::vector<float> re(fft->bins()), im(fft->bins());
    fft->forward_split(x, re, im);
    for (std::size_t k = 0; k < bins.size(); ++k) {
      EXPECT_EQ(re[k], bins[k].real());
      EXPECT_EQ(im[k], bins[k].imag());
    }
  }
}

TEST(PcenReferences, PcenMatchesADoublePrecisionMirror) {
  for (const auto& c : reference_cases("pcen")) {
    SCOPED_TRACE(c[4]);
    // Starts from the common configuration and overrides only the PCEN parameters, fields 3 to 8
    // of the index line; rows and columns are fields 1 and 2.
    PcenSpectrogramConfig config = testing::pcen_config_16k();
    config.pcen_smoothing_constant = std::stod(c[3]);
    config.pcen_gain = std::stod(c[4]);
    config.pcen_bias = std::stod(c[5]);
    config.pcen_power = std::stod(c[6]);
    config.pcen_eps = std::stod(c[7]);
    config.pcen_input_scale = std::stod(c[8]);
    const std::size_t rows = std::stoul(c[1]), cols = std::stoul(c[2]);
    auto out = apply_pcen(read_array<float>(c[9]), rows, cols, config);
    ASSERT_TRUE(out.ok()) << out.error().message();
    const auto expected = read_array<double>(c[10]);
    ASSERT_EQ(out->size(), expected.size());
    // The bound is relative because outputs can differ widely in size between parameter sets. The
    // added 1e-30 only matters where the expected value is zero or nearly so, where a purely
    // relative bound would demand an exact match.
    for (std::size_t i = 0; i < expected.size(); ++i)
      EXPECT_NEAR((*out)[i], expected[i], 1e-5 * std::fabs(expected[i]) + 1e-30) << i;
  }
}

}  // namespace
}  // namespace zembrel
