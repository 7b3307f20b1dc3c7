/*
 * Checks the audio pictures from the bottom up: colours and grey values, the spectrogram picture,
 * slot means, heat map, window lanes, range overlay and finally the assembled layers. The first
 * tests compare inferno and mel_grey with written-out numbers, and later tests use those two
 * functions to work out their expected pixels. Where the drawing code may take a shorter route, a
 * slow and direct calculation in the test gives the reference, and results must agree byte for
 * byte. Random input comes from fixed seeds, so a failure repeats.
 */
#include "zembrel/core/viz_audio.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "support/audio_fixtures.h"
#include "support/wav_fixtures.h"

namespace zembrel {

// Same size and pixels.
static bool operator==(const RgbaImage& a, const RgbaImage& b) {
  // The pixel buffers include alpha, so two pictures that differ only in opacity are unequal.
  return a.width == b.width && a.height == b.height && a.pixels == b.pixels;
}

namespace viz {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

using testing::range;
using testing::segment;

// An opaque picture of one grey level.
RgbaImage grey_image(std::uint32_t width, std::uint32_t height, std::uint8_t level) {
  // Widening the width first makes the whole product a size_t calculation instead of a 32-bit one.
  // The fill also writes the level into alpha, which the next line corrects.
  RgbaImage image{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4, level)};
  // Alpha is the fourth byte of each pixel: indices 3, 7, 11 and so on.
  for (std::size_t i = 3; i < image.pixels.size(); i += 4) image.pixels[i] = 255;
  return image;
}

// Reading a pixel also checks that it is opaque, so tests that compare only colours cover alpha
// too. The caller must keep x and y inside the picture. The check is an EXPECT because ASSERT
// cannot be used in a function that returns a value.
Rgb pixel(const RgbaImage& image, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* p = image.pixel(0, y) + std::size_t{x} * 4;
  EXPECT_EQ(p[3], 255) << "x=" << x << " y=" << y;
  return Rgb{p[0], p[1], p[2]};
}

}  // namespace

// This stays outside the unnamed namespace because argument-dependent lookup does not look into
// one, and gtest needs it to print colours in a failure. The channels are widened to int, or they
// would be printed as characters.
std::ostream& operator<<(std::ostream& out, Rgb c) {
  return out << '(' << int{c.r} << ", " << int{c.g} << ", " << int{c.b} << ')';
}

namespace {

// ---- Colour map and grey values ----

TEST(Inferno, GivesTheStopsAtItsEndsAndMiddleAndInterpolatesBetween) {
  // Values outside 0 to 1 take the nearer end colour, and NaN takes the top one. At 0.625, halfway
  // between the stops at 0.5 and 0.75, red is (188 + 249) / 2 = 218.5 and becomes 219.
  struct Case {
    float value;
    Rgb expected;
  } cases[] = {
      {0.0f, {0, 0, 4}},        {1.0f, {252, 255, 164}}, {0.5f, {188, 55, 84}},
      {0.25f, {87, 16, 110}},   {0.75f, {249, 142, 9}},
      // Halfway along a segment: halves round away from zero (43.5 -> 44, 46.5 -> 47).
      {0.125f, {44, 8, 57}},    {0.625f, {219, 99, 47}},
      {-3.0f, {0, 0, 4}},       {7.0f, {252, 255, 164}}, {kNaN, {252, 255, 164}},
      {-kInf, {0, 0, 4}},       {kInf, {252, 255, 164}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(inferno(c.value), c.expected);
  }
}

TEST(MelGrey, RaisesTheClampedDecibelRatioToSevenTenths) {
  // The ratio is 1 + db / top_db, clamped to 0 to 1. At 0 dB and above it gives white, at -top_db
  // and below black, and -60 dB with a top_db of 80 gives 0.25. In the row with a top_db of 0 it
  // is 1 - 0.0005 / 0.001 = 0.5, hence the same 157 as for -40 dB.
  struct Case {
    float db;
    float top_db;
    std::uint8_t expected;
  } cases[] = {
      {0.0f, 80.0f, 255},   {-80.0f, 80.0f, 0},  {12.0f, 80.0f, 255}, {-95.0f, 80.0f, 0},
      // 0.5^0.7 x 255 = 156.97; 0.25^0.7 x 255 = 96.6.
      {-40.0f, 80.0f, 157}, {-60.0f, 80.0f, 97},
      // A top_db below 0.001 divides by 0.001.
      {-0.0005f, 0.0f, 157}, {kInf, 80.0f, 255},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.db) + " dB, top_db " + std::to_string(c.top_db));
    EXPECT_EQ(mel_grey(c.db, c.top_db), c.expected);
  }
}

// ---- The grey picture built frame by frame ----

// The picture drawn the long way: the whole decibel matrix, its floor below the
// loudest value, the fill and its clamp, then grey per value.
RgbaImage reference_picture(const std::vector<std::vector<float>>& frames, std::uint32_t n_mels, float top_db,
                            std::optional<MelPictureFill> fill) {
  const std::size_t n_frames = frames.size();
  // Stored band by band, so that one band is a contiguous run of n_frames values; the frames come
  // in the other way round.
  std::vector<float> db(n_mels * n_frames);
  for (std::size_t f = 0; f < n_frames; ++f)
    for (std::uint32_t m = 0; m < n_mels; ++m) db[m * n_frames + f] = frames[f][m];
  float loudest = -kInf;
  for (float v : db) loudest = std::max(loudest, v);
  // The floor is applied before the fill level is chosen, so that level is picked from values
  // already raised to the floor.
  for (float& v : db) v = std::max(v, loudest - top_db);
  std::size_t filled_bands = 0;
  // Without a fill the loop condition is false at once and filled_bands stays 0, which skips the
  // whole fill step.
  for (std::uint32_t m = 0; fill && m < n_mels; ++m) filled_bands += fill->filled[m] ? 1 : 0;
  // A fill needs at least one marked band to write and one unmarked band to take the level from.
  if (filled_bands > 0 && filled_bands < n_mels) {
    std::vector<float> reference;
    for (std::uint32_t m = 0; m < n_mels; ++m)
      if (!fill->filled[m]) reference.insert(reference.end(), db.begin() + m * n_frames, db.begin() + (m + 1) * n_frames);
    // The rank counts from 1, so rank 3 is index 2 after partial sorting. It must lie between 1
    // and the number of unmarked cells: with one unmarked band and 17 frames, rank 17 is the
    // largest value.
    std::nth_element(reference.begin(), reference.begin() + static_cast<std::ptrdiff_t>(fill->rank - 1),
                     reference.end());
    const float value = reference[fill->rank - 1];
    for (std::uint32_t m = 0; m < n_mels; ++m)
      if (fill->filled[m]) std::fill(db.begin() + m * n_frames, db.begin() + (m + 1) * n_frames, value);
    // The clamp touches all bands, not just the filled ones, but runs only when a fill took place.
    // It has to follow the fill so that the fill level is clamped as well.
    for (float& v : db) v = std::min(std::max(v, -top_db), 20.0f);
  }
  RgbaImage picture = grey_image(static_cast<std::uint32_t>(n_frames), n_mels, 0);
  for (std::uint32_t m = 0; m < n_mels; ++m)
    for (std::size_t f = 0; f < n_frames; ++f) {
      // Rows count from the top and bands from the bottom, so band 0 lands in row n_mels - 1.
      std::uint8_t* p = picture.pixel(0, n_mels - 1 - m) + f * 4;
      p[0] = p[1] = p[2] = mel_grey(db[m * n_frames + f], top_db);
    }
  return picture;
}

TEST(MelPictureBuilder, MatchesTheWholeMatrixPictureWithFloorAndFill) {
  struct Case {
    const char* name;
    float loudest_db;
    float top_db;
    std::optional<MelPictureFill> fill;
  } cases[] = {
      // The floor lies inside the grey range, so some values are raised to it.
      {"floor inside the range", 30.0f, 60.0f, std::nullopt},
      {"floor below every value", -20.0f, 200.0f, std::nullopt},
      {"fill of the top bands with the third smallest", 35.0f, 50.0f, MelPictureFill{{0, 0, 0, 1, 1, 1, 1}, 3}},
      {"fill with a middle rank", 10.0f, 80.0f, MelPictureFill{{0, 0, 0, 0, 0, 1, 1}, 40}},
      {"fill with the largest", 10.0f, 80.0f, MelPictureFill{{0, 1, 1, 1, 1, 1, 1}, 17}},
      {"fill of scattered bands", 10.0f, 80.0f, MelPictureFill{{1, 0, 1, 0, 0, 1, 0}, 9}},
      // Nothing to take the level from, or nothing to fill: only the floor applies.
      {"every band marked", 10.0f, 30.0f, MelPictureFill{{1, 1, 1, 1, 1, 1, 1}, 1}},
      {"no band marked", 10.0f, 30.0f, MelPictureFill{{0, 0, 0, 0, 0, 0, 0}, 1}},
  };
  const std::uint32_t n_mels = 7;
  const std::uint32_t n_frames = 17;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Seeded anew for each case, so adding or moving a case does not change the data of the
    // others.
    std::mt19937 random(7);
    // The values span one and a half times top_db while the floor lies one top_db below the
    // loudest, so roughly a third of them fall under the floor and must be raised.
    std::uniform_real_distribution<float> spread(c.loudest_db - 1.5f * c.top_db, c.loudest_db);
    std::vector<std::vector<float>> frames(n_frames, std::vector<float>(n_mels));
    for (auto& frame : frames)
      for (float& v : frame) v = spread(random);
    // The distribution excludes its upper end, so the peak is set by hand to fix the floor at
    // loudest_db - top_db. It sits in frame 4, which means frames 0 to 3 reach the builder before
    // the final floor can be known.
    frames[4][2] = c.loudest_db;

    // The builder is told the number of frames up front, then gets one add_frame call for each, in
    // time order.
    MelPictureBuilder builder(n_frames, n_mels, c.top_db, c.fill);
    for (const auto& frame : frames) builder.add_frame(frame);
    // finish is called on an rvalue: it ends the use of the builder, and no frame may be added
    // after it.
    const RgbaImage picture = std::move(builder).finish();
    EXPECT_EQ(picture, reference_picture(frames, n_mels, c.top_db, c.fill));
  }
}

TEST(MelPictureBuilder, GivesTheGreyOfEveryValueAcrossTheRange) {
  // The last value lies under the 0.001 that mel_grey divides by at the least, so the sweep also
  // covers that limit.
  for (float top_db : {80.0f, 37.5f, 0.0005f}) {
    SCOPED_TRACE(top_db);
    // One band; values from below the range to above 0 dB, the loudest at 0.
    std::vector<float> values;
    // For a top_db of 80 this runs from -88 dB up to about 0 in steps of 0.0022 dB, fine enough to
    // meet the changes from one grey level to the next.
    for (int i = 0; i <= 40'000; ++i) values.push_back(-1.1f * top_db + 1.1f * top_db * static_cast<float>(i) / 40'000.0f);
    // The last term of the sweep is a rounded sum, so an exact 0 is added; the floor worked out
    // below counts from 0.
    values.push_back(0.0f);
    MelPictureBuilder builder(static_cast<std::uint32_t>(values.size()), 1, top_db, std::nullopt);
    for (float v : values) builder.add_frame(std::span(&v, 1));
    const RgbaImage picture = std::move(builder).finish();
    // The floor is usually black, but not for a top_db of 0.0005: there 1 - 0.0005 / 0.001 = 0.5
    // gives grey 157, and no column may be darker than that.
    const std::uint8_t floor = mel_grey(0.0f - top_db, top_db);
    for (std::uint32_t x = 0; x < picture.width; ++x)
      ASSERT_EQ(pixel(picture, x, 0).r, std::max(mel_grey(values[x], top_db), floor)) << values[x];
  }
}

TEST(MelPictureBuilder, PutsLowBandsAtTheBottom) {
  // Two bands, three frames; band 0 loud, band 1 at the floor.
  MelPictureBuilder builder(3, 2, 80.0f, std::nullopt);
  // -100 dB lies under the floor of 0 - 80 dB and is raised to -80, which is black.
  for (int f = 0; f < 3; ++f) builder.add_frame(std::vector<float>{0.0f, -100.0f});
  const RgbaImage picture = std::move(builder).finish();
  ASSERT_EQ(picture.width, 3u);
  ASSERT_EQ(picture.height, 2u);
  for (std::uint32_t x = 0; x < 3; ++x) {
    // Row 1 is the bottom row of the two and holds the loud band 0.
    EXPECT_EQ(pixel(picture, x, 1), (Rgb{255, 255, 255}));
    EXPECT_EQ(pixel(picture, x, 0), (Rgb{0, 0, 0}));
  }
}

TEST(SpectrogramSize, RefusesPicturesBeyondTheStatedBounds) {
  // The accepted sizes stay within all three bounds at once. A picture of 1,000,000 x 256 needs
  // 1,024,000,000 bytes at four per pixel, just under the limit of 1,073,741,824.
  EXPECT_TRUE(check_spectrogram_size(337'500, 128).ok());
  EXPECT_TRUE(check_spectrogram_size(kMaxSpectrogramWidth, 256).ok());
  EXPECT_TRUE(check_spectrogram_size(100'000, kMaxSpectrogramHeight).ok());
  // The first two sizes break one side each. 1,000,000 x 300 keeps both sides in bounds but needs
  // 1.2 billion bytes. In the last, 2^40 x 2^40 wraps to 0 in 64 bits, so a check of the product
  // alone would let it through.
  for (auto [frames, mels] : {std::pair<std::uint64_t, std::uint64_t>{kMaxSpectrogramWidth + 1, 64},
                              {1000, kMaxSpectrogramHeight + 1},
                              {kMaxSpectrogramWidth, 300},
                              {std::uint64_t{1} << 40, std::uint64_t{1} << 40}}) {
    SCOPED_TRACE(std::to_string(frames) + "x" + std::to_string(mels));
    auto checked = check_spectrogram_size(frames, mels);
    ASSERT_FALSE(checked.ok());
    EXPECT_EQ(checked.error().kind(), ErrorKind::AudioPreprocess);
    EXPECT_NE(checked.error().message().find(std::to_string(frames) + "x" + std::to_string(mels)),
              std::string::npos);
  }
}

// ---- The picture of a recording ----

// Every band and frame of the whole-recording log-mel spectrogram, grey, low bands at the bottom.
RgbaImage picture_of_mel_tensor(const std::filesystem::path& path, const AudioPreprocessConfig& config) {
  // This goes the long way on purpose: load and resample the entire recording, compute its full
  // log-mel matrix, then turn each value to grey. The picture drawn from the path must match it.
  auto audio = load_audio_at_sample_rate(AudioInput{AudioInput::Path{path}}, config.sample_rate);
  EXPECT_TRUE(audio.ok());
  auto bank = MelFilterbank::create(config);
  EXPECT_TRUE(bank.ok());
  // The file's own rate is passed beside the resampled samples, because whether the upper bands
  // are filled depends on it and the samples no longer show it.
  auto tensor = mel_spectrogram(audio->samples, audio->original_sample_rate, config, *bank);
  EXPECT_TRUE(tensor.ok()) << tensor.error().message();
  const auto width = static_cast<std::uint32_t>(tensor->n_frames);
  RgbaImage picture = grey_image(width, config.n_mels, 0);
  for (std::uint32_t m = 0; m < config.n_mels; ++m)
    for (std::uint32_t f = 0; f < width; ++f) {
      std::uint8_t* p = picture.pixel(f, config.n_mels - 1 - m);
      // The tensor is laid out band by band, with width values per band.
      p[0] = p[1] = p[2] = mel_grey(tensor->values[m * width + f], config.top_db);
    }
  return picture;
}

std::filesystem::path tone_wav(const std::string& name, std::uint32_t rate, double seconds) {
  std::vector<std::int16_t> samples(static_cast<std::size_t>(seconds * rate));
  // The seed is fixed, so the same name, rate and length always give the same file.
  std::mt19937 random(5);
  std::normal_distribution<double> noise(0.0, 300.0);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const double t = static_cast<double>(i) / rate;
    // The first third is quiet and the rest 15 times louder, so early frames come before the peak
    // that sets the floor.
    const double tone = (t > seconds / 3 ? 12000.0 : 800.0) * std::sin(2.0 * 3.14159265358979 * 700.0 * t);
    // A peak of 12000 with noise of deviation 300 stays far inside the 16-bit range, so the cast
    // does not overflow.
    samples[i] = static_cast<std::int16_t>(std::lround(tone + noise(random)));
  }
  testing::WavSpec spec;
  spec.sample_rate = rate;
  spec.data = testing::pcm16(samples);
  return testing::write_test_file(name, testing::wav_bytes(spec));
}

TEST(MelSpectrogramPicture, EqualsTheGreyOfTheWholeRecordingsLogMel) {
  struct Case {
    const char* name;
    std::uint32_t file_rate;
    AudioPreprocessConfig config;
  } cases[] = {
      {"same rate", 16000, {16000, 512, 160, 40, 0.0f, 8000.0f, 80.0f, false}},
      {"resampled down", 32000, {16000, 400, 256, 24, 50.0f, 7000.0f, 60.0f, true}},
      // A recording below the model rate: the upper bands take the fill level, then the clamp.
      {"high-frequency fill", 8000, {16000, 512, 256, 32, 0.0f, 8000.0f, 80.0f, true}},
      {"fill asked for, rate too high for it", 16000, {16000, 512, 256, 32, 0.0f, 8000.0f, 80.0f, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The file is named after the case, so no case overwrites the recording of another.
    const auto path = tone_wav(std::string(c.name) + ".wav", c.file_rate, 1.5);
    auto picture = render_mel_spectrogram(path, c.config);
    ASSERT_TRUE(picture.ok()) << picture.error().message();
    EXPECT_EQ(*picture, picture_of_mel_tensor(path, c.config));
  }
}

TEST(MelSpectrogramPicture, FailsForWhatCannotBeDrawn) {
  const AudioPreprocessConfig config{16000, 512, 256, 32, 0.0f, 8000.0f, 80.0f, false};
  // 0.03 s at 16 kHz is about 480 samples, fewer than the 512 of one analysis window.
  const auto short_wav = tone_wav("short.wav", 16000, 0.03);
  // The case with zero bands uses the same too-short file yet expects the n_mels message, so
  // settings are judged before the length. The path with a NUL byte is built with an explicit
  // length, since a plain C string would end at that byte.
  struct Case {
    const char* name;
    std::filesystem::path path;
    AudioPreprocessConfig config;
    ErrorKind kind;
    std::string message;
  } cases[] = {
      {"shorter than one frame", short_wav, config, ErrorKind::AudioPreprocess,
       "Audio preprocessing error: Audio segment too short for STFT"},
      {"invalid settings", short_wav, {16000, 512, 256, 0, 0.0f, 8000.0f, 80.0f, false}, ErrorKind::AudioPreprocess,
       "Audio preprocessing error: audio n_mels must be greater than 0"},
      {"a NUL byte in the path", std::filesystem::path(short_wav.string() + std::string("\0x", 2)), config,
       ErrorKind::Other, "path contains a NUL byte"},
      {"too many bands", short_wav, {16000, 512, 256, kMaxSpectrogramHeight + 1, 0.0f, 8000.0f, 80.0f, false},
       ErrorKind::AudioPreprocess, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto picture = render_mel_spectrogram(c.path, c.config);
    ASSERT_FALSE(picture.ok());
    EXPECT_EQ(picture.error().kind(), c.kind);
    // An empty message in the table means that only the error kind is checked for that case.
    if (!c.message.empty()) {
      EXPECT_EQ(picture.error().message(), c.message);
    }
  }
  EXPECT_EQ(render_mel_spectrogram(short_wav.string() + ".missing", config).error().kind(), ErrorKind::AudioDecode);
}

TEST(MelSpectrogramPicture, RefusesAPictureWiderThanTheBoundBeforeDrawingIt) {
  // A hop of one sample: 1,000,002 samples give 1,000,001 frames.
  testing::WavSpec spec;
  // With a window of two samples and a hop of one, n samples give n - 1 frames, one more than the
  // width limit here.
  spec.data = testing::pcm16(std::vector<std::int16_t>(1'000'002, 100));
  const auto path = testing::write_test_file("wide.wav", testing::wav_bytes(spec));
  auto picture = render_mel_spectrogram(path, {16000, 2, 1, 4, 0.0f, 8000.0f, 80.0f, false});
  ASSERT_FALSE(picture.ok());
  // Four bands and four bytes per pixel need only about 16 MB, so it is the width alone that is
  // refused.
  EXPECT_EQ(picture.error().message(),
            "Audio preprocessing error: spectrogram picture of 1000001x4 pixels exceeds the limit of 1000000 columns, "
            "2048 rows and 1073741824 bytes");
}

// ---- Slot means ----

TEST(OverlapMeanSlots, AveragesTheSegmentsCoveringEachStrideLongSlot) {
  // Slots of 1 s over 60 s: 2.5-4.0 covers slots 2 and 3; 3.0-5.0 covers 3 and 4.
  const std::vector<AudioSegment> segments = {segment(2.5f, 4.0f, 0.9f), segment(3.0f, 5.0f, 0.5f),
                                              segment(4.0f, 3.0f, 1.0f), segment(10.0f, 11.0f, kNaN),
                                              segment(-2.0f, 0.5f, 0.25f), segment(59.5f, 80.0f, 0.75f)};
  // Slots without a usable segment are left out, so five of sixty remain. The reversed segment and
  // the NaN one count nowhere, and the two that stick out of the recording are clipped to slots 0
  // and 59. Coverage is not weighted: slot 2 is only half covered by 2.5-4.0 and still gets the
  // full 0.9.
  const auto slots = segments_to_overlap_mean_slots(segments, 60.0f, 1.0f);
  struct Expected {
    float start, end, confidence;
  } expected[] = {
      {0.0f, 1.0f, 0.25f}, {2.0f, 3.0f, 0.9f}, {3.0f, 4.0f, (0.9f + 0.5f) / 2.0f}, {4.0f, 5.0f, 0.5f},
      {59.0f, 60.0f, 0.75f},
  };
  // Must be an ASSERT, since the loop below indexes expected by the position in slots.
  ASSERT_EQ(slots.size(), std::size(expected));
  for (std::size_t i = 0; i < slots.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(slots[i].start_time_s, expected[i].start);
    EXPECT_EQ(slots[i].end_time_s, expected[i].end);
    EXPECT_EQ(slots[i].confidence, expected[i].confidence);
    EXPECT_TRUE(slots[i].classes.empty());
  }
}

TEST(OverlapMeanSlots, EndsTheLastSlotAtTheDuration) {
  // 2.5 s in slots of 1 s round up to three, and the third is cut to 2.0-2.5 instead of running on
  // to 3.0.
  const auto slots = segments_to_overlap_mean_slots(std::vector{segment(0.0f, 2.5f, 0.5f)}, 2.5f, 1.0f);
  ASSERT_EQ(slots.size(), 3u);
  EXPECT_EQ(slots[2].start_time_s, 2.0f);
  EXPECT_EQ(slots[2].end_time_s, 2.5f);
}

TEST(OverlapMeanSlots, IsEmptyForUnusableDurationsAndSlotLengths) {
  const std::vector<AudioSegment> one = {segment(0.0f, 1.0f, 0.5f)};
  // Dividing 10 by 1e-45 overflows a float to infinity, which must be rejected before it becomes a
  // slot count.
  struct Case {
    const char* name;
    std::vector<AudioSegment> segments;
    float duration, slot;
  } cases[] = {
      {"no segments", {}, 10.0f, 1.0f},      {"zero duration", one, 0.0f, 1.0f},
      {"NaN duration", one, kNaN, 1.0f},     {"infinite slot", one, 10.0f, kInf},
      {"negative slot", one, 10.0f, -1.0f},  {"over a million slots", one, 1'000'001.0f, 1.0f},
      {"infinitely many slots", one, 10.0f, 1e-45f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(segments_to_overlap_mean_slots(c.segments, c.duration, c.slot).empty());
  }
  // Exactly one million slots are still allowed. The result has one entry because the single
  // segment covers only slot 0.
  EXPECT_EQ(segments_to_overlap_mean_slots(one, 1'000'000.0f, 1.0f).size(), 1u);
}

// ---- Heat map ----

TEST(Heatmap, PaintsSegmentColumnsTruncatingTheBlend) {
  // 10 columns over 10 s; a full-confidence segment over 2-5 s.
  const RgbaImage base = grey_image(10, 3, 100);
  const RgbaImage out =
      render_audio_heatmap(base, std::vector{segment(2.0f, 5.0f, 1.0f)}, segments_heatmap_opts(), 10.0f);
  // (252, 255, 164) at 200/255 over 100: 219.2, 221.6 and 150.2, truncated.
  for (std::uint32_t y = 0; y < 3; ++y)
    for (std::uint32_t x = 0; x < 10; ++x) {
      SCOPED_TRACE("x=" + std::to_string(x) + " y=" + std::to_string(y));
      // The end column is exclusive: 2-5 s paints columns 2, 3 and 4.
      const Rgb expected = x >= 2 && x < 5 ? Rgb{219, 221, 150} : Rgb{100, 100, 100};
      EXPECT_EQ(pixel(out, x, y), expected);
    }
  // The heat map is drawn on a copy, so the base must come out as it went in.
  EXPECT_EQ(base, grey_image(10, 3, 100));
}

TEST(Heatmap, TakesTheStrongestSegmentPerColumnAndSkipsWeakValues) {
  const RgbaImage base = grey_image(8, 1, 40);
  // Columns 2 and 3 lie under both 0.5 and 0.25 and must keep 0.5, although the weaker segment
  // comes later in the list. The value 0.009 is under the threshold of 0.01 and NaN is never
  // painted, so the last two columns stay grey.
  const std::vector<AudioSegment> segments = {segment(0.0f, 4.0f, 0.5f), segment(2.0f, 6.0f, 0.25f),
                                              segment(6.0f, 7.0f, 0.009f), segment(7.0f, 8.0f, kNaN)};
  const RgbaImage out = render_audio_heatmap(base, segments, segments_heatmap_opts(), 8.0f);
  auto painted = [](float v, std::uint8_t old) {
    const Rgb c = inferno(v);
    // Opacity grows with the value: 0.5 gives 100/255 = 0.392. Green 55 over 40 is then 45.88,
    // which is truncated to 45.
    const float a = 200.0f * v / 255.0f;
    auto ch = [&](std::uint8_t colour) {
      return static_cast<std::uint8_t>(std::trunc(a * static_cast<float>(colour) + (1.0f - a) * static_cast<float>(old)));
    };
    return Rgb{ch(c.r), ch(c.g), ch(c.b)};
  };
  const Rgb expected[] = {painted(0.5f, 40), painted(0.5f, 40), painted(0.5f, 40), painted(0.5f, 40),
                          painted(0.25f, 40), painted(0.25f, 40), Rgb{40, 40, 40}, Rgb{40, 40, 40}};
  for (std::uint32_t x = 0; x < 8; ++x) {
    SCOPED_TRACE(x);
    EXPECT_EQ(pixel(out, x, 0), expected[x]);
  }
}

TEST(Heatmap, ReturnsAnUnchangedCopyForInvalidInputs) {
  const RgbaImage base = grey_image(6, 2, 90);
  // Full confidence over the entire width, so any painting despite the invalid input would show.
  const std::vector<AudioSegment> segments = {segment(0.0f, 6.0f, 1.0f)};
  // Starts from the usual options and changes one thing, so each case fails for a single reason.
  auto with = [](auto change) {
    HeatmapOpts opts = segments_heatmap_opts();
    change(opts);
    return opts;
  };
  struct Case {
    const char* name;
    HeatmapOpts opts;
    float duration;
  } cases[] = {
      {"zero duration", segments_heatmap_opts(), 0.0f},
      {"NaN duration", segments_heatmap_opts(), kNaN},
      {"alpha_min above alpha_max", with([](HeatmapOpts& o) { o.alpha_min = 201; }), 6.0f},
      {"threshold above 1", with([](HeatmapOpts& o) { o.threshold = 1.5f; }), 6.0f},
      {"NaN threshold", with([](HeatmapOpts& o) { o.threshold = kNaN; }), 6.0f},
      {"zero alpha_gamma", with([](HeatmapOpts& o) { o.alpha_gamma = 0.0f; }), 6.0f},
      {"negative exponent", with([](HeatmapOpts& o) { o.emphasis.value = HeatmapEmphasis::Pow{-1.0f}; }), 6.0f},
      {"infinite midpoint",
       with([](HeatmapOpts& o) { o.emphasis.value = HeatmapEmphasis::Sigmoid{kInf, 1.0f}; }), 6.0f},
      {"zero steepness", with([](HeatmapOpts& o) { o.emphasis.value = HeatmapEmphasis::Sigmoid{0.5f, 0.0f}; }),
       6.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(render_audio_heatmap(base, segments, c.opts, c.duration), base);
  }
  const RgbaImage empty{0, 4, {}};
  EXPECT_EQ(render_audio_heatmap(empty, segments, segments_heatmap_opts(), 6.0f), empty);
}

TEST(Heatmap, SigmoidEmphasisPaintsColumnsWithoutSegments) {
  // Sigmoid of 0 with midpoint 0 is 0.5: every column is painted.
  HeatmapOpts opts = segments_heatmap_opts();
  opts.emphasis.value = HeatmapEmphasis::Sigmoid{0.0f, 4.0f};
  const RgbaImage out = render_audio_heatmap(grey_image(4, 1, 0), std::vector{segment(0.0f, 1.0f, 1.0f)}, opts, 4.0f);
  // Column 0 is under the segment and is skipped; the others hold 0 before the emphasis is
  // applied.
  for (std::uint32_t x = 1; x < 4; ++x) EXPECT_NE(pixel(out, x, 0), (Rgb{0, 0, 0}));
}

// The moving mean as written: each window summed on its own, left to right.
std::vector<float> reference_smooth(std::vector<float> columns, std::size_t radius, std::uint32_t passes) {
  const std::size_t width = columns.size();
  for (std::uint32_t p = 0; p < passes; ++p) {
    // A pass reads only the values of the pass before it; writing in place would mix smoothed and
    // unsmoothed neighbours.
    std::vector<float> next(width);
    for (std::size_t x = 0; x < width; ++x) {
      // The comparison comes first because x - radius would wrap around in an unsigned type near
      // the left border.
      const std::size_t lo = x > radius ? x - radius : 0;
      const std::size_t hi = std::min(width, x + radius + 1);
      float sum = 0.0f;
      for (std::size_t k = lo; k < hi; ++k) sum += columns[k];
      // The window shrinks at the borders and the divisor with it. With radius 5, column 0
      // averages the six values 0 to 5.
      next[x] = sum / static_cast<float>(hi - lo);
    }
    columns = next;
  }
  return columns;
}

TEST(Heatmap, SmoothsWithTheMovingMeanOfEachWindow) {
  struct Case {
    std::uint32_t width;
    // Without a radius the width divided by 50 is used: 3 for 157 columns, 20 for 1000. The radius
    // of 200 is wider than its picture, so each window is the whole row. For 23 with 11 and 9 with
    // 4, only the middle column's window just fits.
    std::optional<std::uint32_t> radius;
    std::uint32_t passes;
  } cases[] = {
      {157, std::nullopt, 3}, {157, 5, 1}, {157, 200, 2}, {23, 11, 3}, {1000, std::nullopt, 3}, {9, 4, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("width " + std::to_string(c.width) + " passes " + std::to_string(c.passes));
    // Irregular segments so that the sums round differently in each order.
    std::vector<AudioSegment> segments;
    // Seeding with the width gives the three cases of width 157 the same segments, so they differ
    // only in radius and passes.
    std::mt19937 random(c.width);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    for (int i = 0; i < 40; ++i) {
      const float start = unit(random) * static_cast<float>(c.width);
      segments.push_back(segment(start, start + 1.0f + unit(random) * 9.0f, unit(random)));
    }
    HeatmapOpts opts = smoothed_heatmap_opts();
    opts.smoothing_radius = c.radius;
    opts.smoothing_passes = c.passes;
    // One row holds the column values: paint over black, then mirror each column.
    const RgbaImage out = render_audio_heatmap(grey_image(c.width, 1, 0), segments, opts, static_cast<float>(c.width));

    std::vector<float> columns(c.width, 0.0f);
    for (const AudioSegment& s : segments) {
      // The duration equals the width, so one second is one column and the time needs only
      // rounding and clamping to the right border.
      const auto x0 = static_cast<std::uint32_t>(std::min(std::round(s.start_time_s), static_cast<float>(c.width)));
      const auto x1 = static_cast<std::uint32_t>(std::min(std::round(s.end_time_s), static_cast<float>(c.width)));
      // Overlapping segments leave their maximum in a column, before any smoothing.
      for (std::uint32_t x = x0; x < x1; ++x) columns[x] = std::max(columns[x], s.confidence);
    }
    const std::size_t radius = c.radius ? *c.radius : c.width / 50;
    const std::vector<float> smoothed = reference_smooth(columns, radius, c.passes);
    for (std::uint32_t x = 0; x < c.width; ++x) {
      SCOPED_TRACE(x);
      const float v = smoothed[x];
      Rgb expected{0, 0, 0};
      // The threshold is applied to the smoothed value, so a column that smoothing lifts to 0.01
      // is painted and one it drops below is not.
      if (v >= 0.01f) {
        const float a = std::clamp(200.0f * v / 255.0f, 0.0f, 1.0f);
        const Rgb c2 = inferno(v);
        // The base is black, so its share of the blend is zero and only the colour term is left.
        auto ch = [a](std::uint8_t colour) { return static_cast<std::uint8_t>(std::trunc(a * static_cast<float>(colour))); };
        expected = Rgb{ch(c2.r), ch(c2.g), ch(c2.b)};
      }
      EXPECT_EQ(pixel(out, x, 0), expected);
    }
  }
}

// ---- Window lanes ----

TEST(WindowLanes, CountsCeilOfWindowOverStrideCappedAt128) {
  // 1 / 0.3 = 3.33 rounds up to 4 lanes. Unusable input gives 1 lane and never 0. That includes a
  // stride of 1e-45, whose ratio overflows to infinity and so yields 1, not the cap of 128.
  struct Case {
    float window, stride;
    std::uint32_t lanes;
  } cases[] = {
      {1.0f, 0.3f, 4}, {1.0f, 1.0f, 1}, {0.5f, 1.0f, 1}, {3.0f, 1.0f, 3},   {1000.0f, 1.0f, 128},
      {kNaN, 1.0f, 1}, {1.0f, 0.0f, 1}, {1.0f, kInf, 1}, {-1.0f, 1.0f, 1}, {1.0f, 1e-45f, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.window) + " / " + std::to_string(c.stride));
    EXPECT_EQ(window_lane_count(c.window, c.stride), c.lanes);
  }
}

TEST(WindowLanes, AddsAStripOfMarginAndLanesBelowThePicture) {
  // The strip has one margin row, two rows per lane and two between lanes: 1 + 4 * 2 + 3 * 2 = 15
  // for four lanes. Zero lanes count as one, and 500 give the same strip as 128.
  struct Case {
    std::uint32_t lanes, extra_rows;
  } cases[] = {{4, 15}, {1, 3}, {0, 3}, {128, kMaxLaneStripRows}, {500, kMaxLaneStripRows}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lanes);
    const RgbaImage out = render_window_lanes(grey_image(5, 2, 70), {}, window_lane_opts(c.lanes), 5.0f);
    EXPECT_EQ(out.width, 5u);
    EXPECT_EQ(out.height, 2u + c.extra_rows);
  }
}

TEST(WindowLanes, DrawsEachSegmentInTheLaneOfItsIndex) {
  // 10 columns over 10 s, 2 lanes: rows 0-1 the picture, 2 the margin, 3-4 lane 0,
  // 5-6 the gap, 7-8 lane 1.
  WindowLaneOpts opts = window_lane_opts(2);
  // A background unlike black tells the margin row apart from the gap and from empty lanes.
  opts.background = Rgb{9, 9, 9};
  // A segment's lane is its index modulo the lane count, so 0 and 2 share lane 0, and 1 and 3
  // share lane 1.
  const std::vector<AudioSegment> segments = {segment(0.0f, 2.0f, 1.0f), segment(3.0f, 2.0f, 1.0f),
                                              segment(4.0f, 6.0f, 0.5f), segment(7.0f, 20.0f, -1.0f)};
  const RgbaImage out = render_window_lanes(grey_image(10, 2, 70), segments, opts, 10.0f);
  ASSERT_EQ(out.height, 9u);
  const Rgb black{0, 0, 0};
  auto expected_at = [&](std::uint32_t x, std::uint32_t y) {
    if (y < 2) return Rgb{70, 70, 70};
    if (y == 2) return Rgb{9, 9, 9};
    if (y == 3 || y == 4) {
      if (x < 2) return inferno(1.0f);
      if (x >= 4 && x < 6) return inferno(0.5f);
      return black;
    }
    // The unusable second segment keeps lane 1 for itself; the fourth, clamped to 0, fills to the end.
    if (y == 7 || y == 8) return x >= 7 ? inferno(0.0f) : black;
    // Rows 5 and 6 between the lanes are black like an empty lane, not in the background colour.
    return black;
  };
  for (std::uint32_t y = 0; y < out.height; ++y)
    for (std::uint32_t x = 0; x < out.width; ++x) {
      SCOPED_TRACE("x=" + std::to_string(x) + " y=" + std::to_string(y));
      EXPECT_EQ(pixel(out, x, y), expected_at(x, y));
    }
}

// ---- Range overlay ----

TEST(RangeOverlay, DrawsStartAndEndLinesAndABandScaledByTheScore) {
  // 20 columns over 20 s, 8 rows: lines of 3 columns, the band in the bottom 6 rows.
  const RgbaImage out =
      render_range_overlay(grey_image(20, 8, 0), std::vector{range(5.0f, 20.0f, 0.5f)}, range_overlay_opts(), 20.0f);
  // Blends the cyan (0, 255, 255) of the overlay over what is already there, truncating each time.
  auto over = [](Rgb old, float a) {
    auto ch = [a](std::uint8_t colour, std::uint8_t was) {
      return static_cast<std::uint8_t>(std::trunc(a * static_cast<float>(colour) + (1.0f - a) * static_cast<float>(was)));
    };
    return Rgb{ch(0, old.r), ch(255, old.g), ch(255, old.b)};
  };
  const float line = 220.0f / 255.0f;
  for (std::uint32_t y = 0; y < 8; ++y)
    for (std::uint32_t x = 0; x < 20; ++x) {
      SCOPED_TRACE("x=" + std::to_string(x) + " y=" + std::to_string(y));
      Rgb expected{0, 0, 0};
      // A line is three columns wide and centred on its time, so a start at 5 s covers columns 4
      // to 6.
      if (x >= 4 && x <= 6) expected = over(expected, line);
      // The end line centres on column 19 and is clipped at the border.
      if (x >= 18) expected = over(expected, line);
      // The band comes after the lines. Columns 5, 6, 18 and 19 take both blends from row 2 down,
      // and since opacities differ and each blend truncates, another order could give other
      // values. Its opacity is that of the line times the score, 0.5.
      if (y >= 2 && x >= 5) expected = over(expected, 0.5f * line);
      EXPECT_EQ(pixel(out, x, y), expected);
    }
}

TEST(RangeOverlay, ReturnsAnUnchangedCopyWithoutUsableInput) {
  const RgbaImage base = grey_image(6, 4, 30);
  EXPECT_EQ(render_range_overlay(base, {}, range_overlay_opts(), 6.0f), base);
  EXPECT_EQ(render_range_overlay(base, std::vector{range(1.0f, 2.0f, 1.0f)}, range_overlay_opts(), kInf), base);
  // A range that ends before it starts and one with a NaN score are each skipped, which leaves
  // nothing to draw.
  EXPECT_EQ(render_range_overlay(base, std::vector{range(2.0f, 1.0f, 1.0f), range(1.0f, 2.0f, kNaN)},
                                 range_overlay_opts(), 6.0f),
            base);
}

// ---- Layer assembly ----

std::vector<std::string> names(const std::vector<AudioLayer>& layers) {
  std::vector<std::string> out;
  for (const AudioLayer& l : layers) out.emplace_back(l.name);
  return out;
}

// The result refers into the given vector, which must therefore outlive it.
const AudioLayer& layer_named(const std::vector<AudioLayer>& layers, std::string_view name) {
  auto it = std::find_if(layers.begin(), layers.end(), [&](const AudioLayer& l) { return l.name == name; });
  EXPECT_NE(it, layers.end()) << name;
  return *it;
}

TEST(AudioLayers, ComeInOrderWithTheOptionalLayersWhereAsked) {
  const RgbaImage spec = grey_image(100, 4, 50);
  const std::vector<AudioSegment> segments = {segment(0.0f, 1.0f, 0.95f), segment(0.3f, 1.3f, 0.4f)};
  const std::vector<AudioRange> ranges = {range(0.0f, 1.0f, 0.95f)};
  struct Case {
    bool show_windows;
    // No value and an empty list mean different things: without a value "04_full" is left out,
    // while an empty list still yields it.
    std::optional<std::vector<AudioRange>> ranges;
    std::vector<std::string> expected;
  } cases[] = {
      {false, ranges, {"01_spec", "02_segments", "03_heatmap", "04_full"}},
      {true, ranges, {"01_spec", "02_segments", "02_segments_windows", "03_heatmap", "04_full"}},
      {false, std::nullopt, {"01_spec", "02_segments", "03_heatmap"}},
      {true, std::vector<AudioRange>{}, {"01_spec", "02_segments", "02_segments_windows", "03_heatmap", "04_full"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected.size());
    const auto layers = render_audio_layers(spec, segments, c.ranges, AudioLayerOpts{1.0f, 0.3f, false, c.show_windows}, 10.0f);
    EXPECT_EQ(names(layers), c.expected);
    // The first layer is the spectrogram itself, unpainted.
    EXPECT_EQ(layer_named(layers, "01_spec").image, spec);
    for (const AudioLayer& l : layers) {
      // Window 1.0 s over stride 0.3 s: four lanes.
      EXPECT_EQ(l.image.height, l.name == "02_segments_windows" ? 4u + 15u : 4u) << l.name;
    }
  }
}

TEST(AudioLayers, RepeatTheHeatmapUnlessSmoothingChangesIt) {
  const std::vector<AudioSegment> segments = {segment(1.0f, 2.0f, 0.8f), segment(5.0f, 6.0f, 0.3f)};
  struct Case {
    std::uint32_t width;
    bool smooth;
    // At 49 columns the default radius 49 / 50 is 0, so each window is a single column and
    // smoothing changes nothing. At 200 columns the radius is 4 and the heat map differs.
    bool heatmap_equals_segments;
  } cases[] = {{200, false, true}, {200, true, false}, {49, true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + (c.smooth ? " smooth" : ""));
    const auto layers = render_audio_layers(grey_image(c.width, 3, 60), segments, std::vector<AudioRange>{},
                                            AudioLayerOpts{1.0f, 1.0f, c.smooth, false}, 10.0f);
    EXPECT_EQ(layer_named(layers, "03_heatmap").image == layer_named(layers, "02_segments").image,
              c.heatmap_equals_segments);
    // No range found: the last layer is the heat map itself.
    EXPECT_EQ(layer_named(layers, "04_full").image, layer_named(layers, "03_heatmap").image);
  }
}

TEST(AudioLayers, PaintSlotMeansRatherThanSegments) {
  // Two overlapping segments of 0.8 and 0.2 over one slot give one column value of 0.5.
  const std::vector<AudioSegment> segments = {segment(0.0f, 1.0f, 0.8f), segment(0.0f, 1.0f, 0.2f)};
  const RgbaImage spec = grey_image(2, 1, 0);
  const auto layers = render_audio_layers(spec, segments, std::nullopt, AudioLayerOpts{1.0f, 1.0f, false, false}, 2.0f);
  const RgbaImage expected = render_audio_heatmap(spec, std::vector{segment(0.0f, 1.0f, 0.5f)}, segments_heatmap_opts(), 2.0f);
  EXPECT_EQ(layer_named(layers, "02_segments").image, expected);
}

TEST(AudioLayers, StopAtTheFirstLayerTheSinkRefuses) {
  struct Refuse final : AudioLayerSink {
    std::vector<std::string> seen;
    Result<void> layer(std::string_view name, const RgbaImage&) override {
      // The name is recorded before the refusal, so the list also shows the layer that failed.
      seen.emplace_back(name);
      if (name == "02_segments") return Error::of(ErrorKind::Other, "disk full");
      return Ok{};
    }
  } sink;
  // An empty range list is passed so that "04_full" would be due as well; neither it nor
  // "03_heatmap" may reach the sink after the refusal.
  auto done = render_audio_layers(grey_image(4, 2, 0), {}, std::vector<AudioRange>{}, AudioLayerOpts{}, 1.0f, sink);
  ASSERT_FALSE(done.ok());
  // The sink's own error comes back with its message unchanged.
  EXPECT_EQ(done.error().message(), "disk full");
  EXPECT_EQ(sink.seen, (std::vector<std::string>{"01_spec", "02_segments"}));
}

}  // namespace
}  // namespace viz
}  // namespace zembrel
