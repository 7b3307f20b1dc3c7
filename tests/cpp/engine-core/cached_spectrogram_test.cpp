/*
 * Drives a spectrogram frontend through its whole path and compares the results with values worked
 * out independently. Assets and a config make a frontend, samples become columns through
 * compute_chunk and compute_cache, prepare_channels picks or averages channels first, and
 * extract_windows cuts the columns into normalised windows. Small geometries at 100 samples per
 * second keep the expected numbers short enough to work out by hand, while two slow references, a
 * double-precision DFT and a frame-at-a-time transform, cover the rest. The captured log is shared
 * by the tests, so a test that counts events clears it first.
 */
#include "zembrel/core/cached_spectrogram.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstring>
#include <future>
#include <numbers>

#include "support/ensemble_manifest_fixture.h"
#include "support/log_capture.h"
#include "huge_pages.h"
#include "reflect_index.h"
#include "spectrum_magnitude.h"
#include "zembrel/core/fft.h"
#include "zembrel/core/hash.h"
#include "zembrel/cpu/preprocess.h"

namespace zembrel {
namespace {

// Builds the smallest consistent geometry around the four given values. The filterbank width
// follows from n_fft, since a real transform of n values has n / 2 + 1 distinct bins: 8 gives 5
// and 7 gives 4. Fields not set here, such as the channel selection and the short-window policy,
// keep their defaults until a test changes them.
CachedSpectrogramConfig config_of(std::uint64_t n_fft, std::uint64_t win_length, std::uint64_t hop,
                                  std::uint64_t rows) {
  CachedSpectrogramConfig c;
  c.sample_rate = 100;
  c.n_fft = n_fft;
  c.win_length = win_length;
  c.hop_length = hop;
  c.filter_rows = rows;
  c.filter_columns = n_fft / 2 + 1;
  c.chunk_samples = 1000;
  // Columns times hop gives back the 1000 samples of a chunk only when hop divides 1000. A hop of
  // 4 gives 250 columns and an exact match, a hop of 3 gives 333 columns covering 999 samples.
  c.chunk_columns = 1000 / hop;
  c.window_duration_s = 1.0f;
  c.window_columns = 4;
  // A window of 4 columns needs at least 2 of them inside the recording; the tests of short
  // windows count on this pair of numbers.
  c.min_coverage_columns = 2;
  c.audio_power = 1.0f;
  c.channel_check_seconds = 1.0f;
  c.window_file = "window.f32";
  c.filterbank_file = "filterbank.f32";
  return c;
}

// One filterbank row per FFT bin, each picking its own bin: the spectrogram is the magnitudes.
std::vector<float> identity_filterbank(std::uint64_t bins) {
  std::vector<float> bank(bins * bins, 0.0f);
  for (std::uint64_t k = 0; k < bins; ++k) bank[k * bins + k] = 1.0f;
  return bank;
}

// An empty argument selects a default: a window of ones, which leaves the samples unchanged, or
// the identity filterbank. The identity is square, so it fits only a config whose filter_rows
// equals filter_columns, such as config_of(8, 8, 4, 5); with other row counts the test has to pass
// its own bank.
CachedSpectrogramFrontend frontend_of(const CachedSpectrogramConfig& config, std::vector<float> window = {},
                                      std::vector<float> filterbank = {}) {
  if (window.empty()) window.assign(config.win_length, 1.0f);
  if (filterbank.empty()) filterbank = identity_filterbank(config.filter_columns);
  Result<CachedSpectrogramFrontend> frontend = CachedSpectrogramFrontend::from_assets(config, window, filterbank);
  EXPECT_TRUE(frontend) << frontend.error().message();
  return std::move(*frontend);
}

// Copies the floats in the byte order of the machine, four bytes each, which is the layout the f32
// asset files are given in these tests.
std::string f32_bytes(const std::vector<float>& values) {
  std::string bytes(values.size() * 4, '\0');
  std::memcpy(bytes.data(), values.data(), bytes.size());
  return bytes;
}

// The hash function takes unsigned bytes, so the characters of the string are viewed as such
// without a copy.
std::string digest_of(const std::string& bytes) {
  return sha256_hex(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// Only the zeros at both ends are cut off, and the start index records how many were cut in front.
// {0, 0, 0.5, 0, 1, 0} becomes the weights {0.5, 0, 1} from bin 2, the inner zero staying because
// the weights are one contiguous run. Negative zero counts as zero, and a row without weights
// equals a default SparseFilter.
TEST(CachedSpectrogram, FilterRowsAreStoredSparse) {
  EXPECT_EQ(sparsify_filter(std::vector<float>{0, 0, 0.5f, 0, 1, 0}), (SparseFilter{{0.5f, 0, 1}, 2}));
  EXPECT_EQ(sparsify_filter(std::vector<float>{0, -0.0f, 0}), SparseFilter{});
  EXPECT_EQ(sparsify_filter(std::vector<float>{-0.0f, 2, -0.0f}), (SparseFilter{{2}, 1}));
}

TEST(CachedSpectrogram, AShorterWindowIsCentredInTheTransform) {
  // The padding on each side is (1024 - 1000) / 2 = 12 zeros, so the ones fill indices 12 to 1011.
  // The filterbank is all zeros with 1 x 513 values because only the stored window is looked at.
  CachedSpectrogramFrontend frontend = frontend_of(config_of(1024, 1000, 256, 1), {}, std::vector<float>(513, 0.0f));
  const std::vector<float>& window = frontend.window();
  ASSERT_EQ(window.size(), 1024u);
  EXPECT_EQ(window[11], 0.0f);
  EXPECT_EQ(window[12], 1.0f);
  EXPECT_EQ(window[1011], 1.0f);
  EXPECT_EQ(window[1012], 0.0f);
}

// Writes the two assets of `config` into a fresh directory and fills in their digests.
std::filesystem::path write_assets(CachedSpectrogramConfig& config, const std::string& window,
                                   const std::string& filterbank) {
  const std::filesystem::path dir = testing::fresh_test_dir();
  testing::write_file(dir / config.window_file, window);
  testing::write_file(dir / config.filterbank_file, filterbank);
  // The digests are taken from whatever bytes were written, malformed ones included. A bad asset
  // therefore passes the hash comparison, and the load fails at the later check on its length or
  // values that a case is aimed at.
  config.window_sha256 = digest_of(window);
  config.filterbank_sha256 = digest_of(filterbank);
  return dir;
}

// The geometry has a window of 4 values and 2 filter rows over 4 / 2 + 1 = 3 bins, so a valid
// filterbank holds 6 values. Each faulty case breaks one asset and leaves the other valid, which
// ties the message to one check.
TEST(CachedSpectrogram, AssetsAreCheckedInOrder) {
  const std::string window = f32_bytes(std::vector<float>(4, 1.0f));
  const std::string filterbank = f32_bytes(std::vector<float>(2 * 3, 0.5f));
  const struct {
    const char* name;
    std::string window;
    std::string filterbank;
    std::string message;  // "{dir}" stands for the asset directory
  } cases[] = {
      {"both valid", window, filterbank, "loaded"},
      {"a window of 10 bytes", std::string(10, '\0'), filterbank,
       "Invalid audio frame ensemble manifest: f32 asset '{dir}/window.f32' byte length 10 is not divisible by 4"},
      {"a window of 3 values", f32_bytes({1, 1, 1}), filterbank,
       "Invalid audio frame ensemble manifest: window asset 'window.f32' has 3 values, expected win_length 4"},
      {"a filterbank of 5 values", window, f32_bytes({1, 1, 1, 1, 1}),
       "Invalid audio frame ensemble manifest: filterbank asset 'filterbank.f32' has 5 values, expected 2 \xc3\x97 "
       "3 = 6"},
      {"a NaN in the filterbank", window, f32_bytes({1, 1, 1, 1, 1, NAN}),
       "Invalid audio frame ensemble manifest: cached-spectrogram assets must contain only finite f32 values"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The config is rebuilt for each case because write_assets stores that case's digests in it.
    CachedSpectrogramConfig config = config_of(4, 4, 2, 2);
    const std::filesystem::path dir = write_assets(config, c.window, c.filterbank);
    Result<CachedSpectrogramFrontend> frontend = CachedSpectrogramFrontend::load(dir, config);
    std::string expected = c.message;
    // The directory is created per case and its path is known only now, so the five characters of
    // the placeholder are swapped for it before the messages are compared.
    if (auto at = expected.find("{dir}"); at != std::string::npos) expected.replace(at, 5, dir.string());
    EXPECT_EQ(frontend ? std::string("loaded") : frontend.error().message(), expected);
  }
}

TEST(CachedSpectrogram, AssetDigestsAreComparedExactlyAndOnlyRegularFilesAreRead) {
  CachedSpectrogramConfig config = config_of(4, 4, 2, 2);
  const std::filesystem::path dir =
      write_assets(config, f32_bytes(std::vector<float>(4, 1.0f)), f32_bytes(std::vector<float>(6, 1.0f)));
  CachedSpectrogramConfig upper = config;
  // The upper-cased digest names the same hash but is different text, and the comparison is of
  // text. The cast to unsigned char is needed because toupper is undefined for negative values
  // other than EOF.
  for (char& c : upper.filterbank_sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The window asset still matches its digest, so the load gets past it and the error names the
  // filterbank.
  Result<CachedSpectrogramFrontend> mismatch = CachedSpectrogramFrontend::load(dir, upper);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().kind(), ErrorKind::HashMismatch);
  EXPECT_EQ(mismatch.error().message(), "Model hash mismatch for 'audio ensemble filterbank asset': expected " +
                                            upper.filterbank_sha256 + ", actual " + config.filterbank_sha256);

  // A FIFO nobody writes to would block a plain open for ever.
  std::filesystem::remove(dir / "window.f32");
  ASSERT_EQ(::mkfifo((dir / "window.f32").c_str(), 0600), 0);
  // The load runs on its own thread so that a blocking open shows up as a timeout after ten
  // seconds and not as a test run that hangs.
  auto fifo = std::async(std::launch::async, [&] { return CachedSpectrogramFrontend::load(dir, config); });
  const std::future_status status = fifo.wait_for(std::chrono::seconds(10));
  // Opening the write end lets a reader stuck in open continue, and closing it at once gives that
  // reader end of file. This has to come before the assertion below: a failed ASSERT returns from
  // the test, and the destructor of a future from std::async waits for its thread, which would
  // otherwise never end.
  if (status != std::future_status::ready) ::close(::open((dir / "window.f32").c_str(), O_WRONLY | O_NONBLOCK));
  ASSERT_EQ(status, std::future_status::ready) << "a FIFO asset blocked the load";
  Result<CachedSpectrogramFrontend> refused = fifo.get();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "IO error: audio ensemble window asset '" + (dir / "window.f32").string() + "': not a regular file");

  CachedSpectrogramConfig missing = config;
  // A name with no file behind it is reported as an I/O error, a different kind from the
  // HashMismatch of an asset that was read but differs.
  missing.window_file = "absent.f32";
  Result<CachedSpectrogramFrontend> absent = CachedSpectrogramFrontend::load(dir, missing);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().kind(), ErrorKind::Io);
}

TEST(CachedSpectrogram, ChunkGeometryThatSkewsTimeIsLoadedWithAWarning) {
  testing::clear_captured_events();
  CachedSpectrogramConfig config = config_of(8, 8, 4, 5);
  // The default 250 columns of hop 4 cover exactly the 1000 samples of a chunk, so building this
  // frontend must log nothing. It is the control for the second half of the test.
  frontend_of(config);
  EXPECT_TRUE(testing::captured_events("zembrel_engine_core::cached_spectrogram").empty());
  // Now 200 columns of 4 samples cover 800 of the 1000 samples. Columns of later chunks would sit
  // at the wrong time, yet the frontend is still built and the mismatch is reported as one
  // warning.
  config.chunk_columns = 200;
  frontend_of(config);
  auto events = testing::captured_events("zembrel_engine_core::cached_spectrogram");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, LogLevel::Warn);
  EXPECT_NE(events[0].text.find("(800) does not equal chunk_samples (1000)"), std::string::npos) << events[0].text;
  EXPECT_NE(events[0].text.find("chunk_columns=200 hop_length=4 chunk_samples=1000"), std::string::npos)
      << events[0].text;
}

// |sum_j x_j e^(-2 pi i k j / n)| in double precision.
std::vector<double> dft_magnitudes(const std::vector<double>& frame) {
  // Real input makes the upper half of the bins mirror the lower half in magnitude, so n / 2 + 1
  // of them are enough, for odd n as well.
  const std::size_t n = frame.size();
  std::vector<double> out(n / 2 + 1);
  for (std::size_t k = 0; k < out.size(); ++k) {
    double re = 0, im = 0;
    for (std::size_t j = 0; j < n; ++j) {
      // The product k * j is formed as an integer and converted once, so the angle collects no
      // rounding error from step to step.
      const double angle = -2.0 * std::numbers::pi * static_cast<double>(k * j) / static_cast<double>(n);
      re += frame[j] * std::cos(angle);
      im += frame[j] * std::sin(angle);
    }
    out[k] = std::hypot(re, im);
  }
  return out;
}

TEST(CachedSpectrogram, ChunksAreCentredReflectedTransformsForEvenAndOddLengths) {
  const std::vector<float> x = {0.3f, -1.0f, 0.25f, 0.8f, -0.5f, 0.1f, 0.9f, -0.7f, 0.4f, 0.05f};
  for (std::uint64_t n_fft : {8u, 7u}) {
    SCOPED_TRACE(n_fft);
    // The window is two values shorter than the transform, so the padding is 1 on each side for
    // both lengths. Its rising values make a window that is shifted or reversed give a different
    // result, which a window of ones would hide.
    const std::uint64_t win = n_fft - 2;
    std::vector<float> window(win);
    for (std::uint64_t j = 0; j < win; ++j) window[j] = 0.5f + 0.1f * static_cast<float>(j);
    const CachedSpectrogramConfig config = config_of(n_fft, win, 3, n_fft / 2 + 1);
    Result<SpectrogramValues> spectrogram = frontend_of(config, window).compute_chunk(x);
    ASSERT_TRUE(spectrogram) << spectrogram.error().message();
    // Ten samples at a hop of 3 give 10 / 3 + 1 = 4 frames, centred on samples 0, 3, 6 and 9.
    ASSERT_EQ(spectrogram->columns, 10u / 3 + 1);
    ASSERT_EQ(spectrogram->rows, n_fft / 2 + 1);
    const auto length = static_cast<std::int64_t>(x.size());
    const std::uint64_t pad = (n_fft - win) / 2;
    for (std::size_t i = 0; i < spectrogram->columns; ++i) {
      std::vector<double> frame(n_fft, 0.0);
      for (std::uint64_t j = pad; j < pad + win; ++j) {
        // Sample j of frame i lies n_fft / 2 before the frame's centre plus j. Indices outside the
        // recording are mirrored about its end samples, without repeating them. With n_fft 8,
        // frame 0 and j = 1 give -3, which becomes 3; frame 3 and j = 6 give 11, which becomes 2 *
        // 9 - 11 = 7. The loop repeats because one reflection can land beyond the other end when a
        // recording is short.
        std::int64_t m = static_cast<std::int64_t>(i * 3 + j) - static_cast<std::int64_t>(n_fft / 2);
        while (m < 0 || m >= length) m = m < 0 ? -m : 2 * (length - 1) - m;
        frame[j] = static_cast<double>(x[static_cast<std::size_t>(m)]) * static_cast<double>(window[j - pad]);
      }
      // The reference works in double precision, hence a tolerance in the comparison and not
      // equality. The values are stored row by row, so bin k of frame i is at k * columns + i.
      const std::vector<double> expected = dft_magnitudes(frame);
      for (std::size_t k = 0; k < expected.size(); ++k)
        EXPECT_NEAR(spectrogram->values[k * spectrogram->columns + i], expected[k], 1e-5)
            << "bin " << k << " frame " << i;
    }
  }
}

TEST(CachedSpectrogram, LongRecordingsAreTransformedInIndependentChunks) {
  CachedSpectrogramConfig config = config_of(8, 8, 4, 5);
  // A chunk of 40 samples at hop 4 yields 40 / 4 + 1 = 11 frames. The eleventh is centred on
  // sample 40, where the next chunk's first frame also sits, so a chunk is cut to 10 columns when
  // chunks are joined.
  config.chunk_samples = 40;
  config.chunk_columns = 10;
  const CachedSpectrogramFrontend frontend = frontend_of(config);
  std::vector<float> x(81);
  for (std::size_t i = 0; i < x.size(); ++i)
    x[i] = std::sin(0.37f * static_cast<float>(i)) + 0.01f * static_cast<float>(i);

  Result<SpectrogramValues> one_chunk = frontend.compute_cache(std::span(x).first(40));
  ASSERT_TRUE(one_chunk);
  EXPECT_EQ(one_chunk->columns, 11u) << "a single chunk keeps all its columns, beyond chunk_columns";

  // Chunks [0, 40), [40, 80) and [80, 81), the last shorter than n_fft and dropped.
  Result<SpectrogramValues> chunked = frontend.compute_cache(x);
  ASSERT_TRUE(chunked);
  // Two full chunks contribute 10 columns each, 20 in total. The one sample left over cannot fill
  // a transform of 8 and adds no column.
  ASSERT_EQ(chunked->columns, 20u);
  // The second chunk is transformed on its own, from samples 40 to 79, and so is reflected at
  // sample 40. If frames of the joined result read across the chunk border, its first column there
  // would differ.
  Result<SpectrogramValues> second = frontend.compute_chunk(std::span(x).subspan(40, 40));
  for (std::size_t r = 0; r < 5; ++r)
    for (std::size_t c = 0; c < 10; ++c) {
      // The strides differ because each result is stored by rows of its own length: 20 columns
      // when joined, 11 for a single chunk. Exact equality is expected since the same frames go
      // through the same arithmetic.
      EXPECT_EQ(chunked->values[r * 20 + c], one_chunk->values[r * 11 + c]);
      EXPECT_EQ(chunked->values[r * 20 + 10 + c], second->values[r * second->columns + c]);
    }

  // Seven samples cannot fill one transform of 8. With a longer recording such a remainder is
  // dropped, but when it is all there is, the call fails and does not return an empty spectrogram.
  Result<SpectrogramValues> too_short = frontend.compute_cache(std::span(x).first(7));
  ASSERT_FALSE(too_short);
  EXPECT_EQ(too_short.error().message(), "Audio preprocessing error: audio has 7 samples, fewer than n_fft 8");
}

// Starts advance from the offset by one window length. With lead set, an extra start one window
// earlier covers the part before the offset: offset 1 and window 3 give 1 - 3 = -2. With offset 3
// that start would be 0 and is not added. An offset past the end still gives that one start, while
// offset 9.5 with windows of 0.3 in 10 seconds gives none, so an empty schedule is a valid result.
TEST(CachedSpectrogram, MemberSchedulesFollowTheirOffsets) {
  const struct {
    bool lead;
    float duration, offset, window;
    std::vector<float> starts;
  } cases[] = {
      {false, 10.0f, 0.0f, 3.0f, {0, 3, 6, 9}},  {false, 10.0f, 0.0f, 2.5f, {0, 2.5f, 5, 7.5f}},
      {false, 2.0f, 0.5f, 3.0f, {0.5f}},         {true, 10.0f, 1.0f, 3.0f, {-2, 1, 4, 7}},
      {true, 10.0f, 3.0f, 3.0f, {3, 6, 9}},      {false, 10.0f, 12.0f, 3.0f, {12}},
      {false, 10.0f, 9.5f, 0.3f, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.duration << " " << c.offset << " " << c.window);
    Result<std::vector<float>> starts = member_start_times(c.lead, c.duration, c.offset, c.window);
    ASSERT_TRUE(starts) << starts.error().message();
    EXPECT_EQ(*starts, c.starts);
  }
  // One bad value at a time: a negative duration, a NaN offset and a window length of zero. All
  // three share one message.
  for (auto [duration, offset, window] : {std::tuple{-1.0f, 0.0f, 1.0f}, {1.0f, NAN, 1.0f}, {1.0f, 0.0f, 0.0f}}) {
    Result<std::vector<float>> refused = member_start_times(false, duration, offset, window);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "Invalid audio frame ensemble manifest: member schedule values must be finite with non-negative "
              "duration/offset and positive window duration");
  }
  // Too short a window to move the start on in single precision would repeat one start for ever.
  Result<std::vector<float>> stuck = member_start_times(false, 1e9f, 1e8f, 1.0f);
  // Near 1e8 neighbouring floats are 8 apart, so 1e8 + 1 rounds back to 1e8 and the start would
  // not move. The duration of 1e9 leaves plenty of recording ahead, so running out of audio cannot
  // end the schedule instead.
  ASSERT_FALSE(stuck);
  EXPECT_EQ(stuck.error().kind(), ErrorKind::AudioPreprocess);
}

// A spectrogram of 2 rows and 10 columns whose value is the column index (row 1: twice it), cut
// into windows of 4 columns per second.
CachedSpectrogram ramp_spectrogram() {
  // The 250 samples at 100 per second last 2.5 seconds, over which 10 columns make 4 per second.
  // That matches a window of 4 columns lasting one second in config_of, so a start time times 4 is
  // the first column.
  CachedSpectrogram cache{SpectrogramBuffer(20, 0.0f), 2, 10, 250, 100, 2.5f};
  for (std::size_t c = 0; c < 10; ++c) {
    cache.values[c] = static_cast<float>(c);
    cache.values[10 + c] = 2.0f * static_cast<float>(c);
  }
  return cache;
}

TEST(CachedSpectrogram, WindowsAreCutZeroFilledAndNormalised) {
  // A transform of 2 has 2 bins, so the filterbank for 2 rows needs 4 values. The spectrogram is
  // handed in ready made, which leaves the expected numbers depending on the ramp alone.
  const CachedSpectrogramFrontend frontend = frontend_of(config_of(2, 2, 1, 2), {}, std::vector<float>(4, 1.0f));
  Result<SpectrogramWindowBatch> batch = frontend.extract_windows(ramp_spectrogram(), std::vector<float>{0.5f, -0.5f});
  ASSERT_TRUE(batch) << batch.error().message();
  ASSERT_EQ(batch->window_count(), 2u);
  EXPECT_EQ(batch->start_times, (std::vector<float>{0.5f, -0.5f}));
  // Columns 2..5: 2 3 4 5 / 4 6 8 10, minus 2 and over 8.
  const std::vector<float> first = {0, 0.125f, 0.25f, 0.375f, 0.25f, 0.5f, 0.75f, 1};
  // A lead window: two zero columns, then columns 0 and 1.
  const std::vector<float> lead = {0, 0, 0, 0.5f, 0, 0, 0, 1};
  // Windows follow one another in the batch, 2 rows x 4 columns = 8 values each, so the second
  // begins at index 8.
  EXPECT_EQ(std::vector<float>(batch->data.begin(), batch->data.begin() + 8), first);
  EXPECT_EQ(std::vector<float>(batch->data.begin() + 8, batch->data.end()), lead);

  CachedSpectrogramConfig squared = config_of(2, 2, 1, 2);
  // The power is applied after normalisation: 0.125 becomes 0.015625. Squaring the raw columns
  // first would give other ratios, since 9 would then be scaled between 4 and 100.
  squared.audio_power = 2.0f;
  const CachedSpectrogramFrontend squaring = frontend_of(squared, {}, std::vector<float>(4, 1.0f));
  Result<SpectrogramWindowBatch> powered = squaring.extract_windows(ramp_spectrogram(), std::vector<float>{0.5f});
  for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(powered->data[i], first[i] * first[i]);

  CachedSpectrogram flat = ramp_spectrogram();
  std::fill(flat.values.begin(), flat.values.end(), 3.0f);
  // With equal values throughout, the maximum minus the minimum is zero and cannot be divided by.
  // Such a window comes out as zeros, not as NaN.
  Result<SpectrogramWindowBatch> constant = frontend.extract_windows(flat, std::vector<float>{0.0f});
  EXPECT_EQ(constant->data, LargeBuffer<float>(8, 0.0f));
}

TEST(CachedSpectrogram, WindowsCoveringTooFewColumnsStopOrAreSkipped) {
  // Starts 2.0 (columns 8..9, enough), 2.4 (column 9 only), -0.9 (column 0 only), 1.0.
  const std::vector<float> starts = {2.0f, 2.4f, 1.0f};
  const std::vector<float> lead_first = {-0.9f, 1.0f};
  // The start 2.4 leaves one column, below the required two. Stop ends there and loses the start
  // 1.0 although it is fully covered, whereas Skip drops only the short one. The last case shows
  // that a window short because it begins before the recording does not end the run even under
  // Stop.
  const struct {
    ShortWindowPolicy policy;
    std::vector<float> starts;
    std::vector<float> kept;
  } cases[] = {
      {ShortWindowPolicy::Stop, starts, {2.0f}},
      {ShortWindowPolicy::Skip, starts, {2.0f, 1.0f}},
      {ShortWindowPolicy::Stop, lead_first, {1.0f}},
  };
  for (const auto& c : cases) {
    CachedSpectrogramConfig config = config_of(2, 2, 1, 2);
    config.short_window = c.policy;
    Result<SpectrogramWindowBatch> batch =
        frontend_of(config, {}, std::vector<float>(4, 1.0f)).extract_windows(ramp_spectrogram(), c.starts);
    ASSERT_TRUE(batch);
    EXPECT_EQ(batch->start_times, c.kept);
  }
  CachedSpectrogram three_rows = ramp_spectrogram();
  // Only the row count changes; the buffer still holds 20 values for 2 rows. The count therefore
  // has to be compared with the config before any value of a third row is read.
  three_rows.rows = 3;
  Result<SpectrogramWindowBatch> wrong_rows =
      frontend_of(config_of(2, 2, 1, 2), {}, std::vector<float>(4, 1.0f)).extract_windows(three_rows, starts);
  ASSERT_FALSE(wrong_rows);
  EXPECT_EQ(wrong_rows.error().message(), "Audio preprocessing error: cached spectrogram has 3 rows, expected 2");
  // A window of more than a gibibyte of values is refused before the batch grows by it.
  CachedSpectrogramConfig wide = config_of(2, 2, 1, 2);
  // Two rows of 2^28 floats would take 2^31 bytes for a single window. The request has to come
  // back as an error Result, not as an exception or a process killed for its memory.
  wide.window_columns = std::size_t{1} << 28;
  Result<SpectrogramWindowBatch> too_wide =
      frontend_of(wide, {}, std::vector<float>(4, 1.0f)).extract_windows(ramp_spectrogram(), starts);
  ASSERT_FALSE(too_wide);
  EXPECT_EQ(too_wide.error().message(),
            "Audio preprocessing error: cannot allocate 2 \xc3\x97 268435456 values for a spectrogram window");
}

// One second of two channels at 100 Hz: a sine of `left_gain` on the left, of `right_gain` on the right.
std::vector<std::vector<float>> stereo(float left_gain, float right_gain, std::size_t samples = 200) {
  // Both channels carry the same waveform and differ only in gain, so a gain of 0 makes a silent
  // channel and equal gains make a tie.
  std::vector<std::vector<float>> channels(2, std::vector<float>(samples));
  for (std::size_t i = 0; i < samples; ++i) {
    const float s = std::sin(0.9f * static_cast<float>(i)) + 0.5f * std::sin(2.3f * static_cast<float>(i));
    channels[0][i] = left_gain * s;
    channels[1][i] = right_gain * s;
  }
  return channels;
}

TEST(CachedSpectrogram, TheQuieterChannelIsChosenButNeverASilentOne) {
  CachedSpectrogramConfig config = config_of(8, 8, 4, 5);
  config.channel_selection = ChannelSelection::LowerSpectrogramEnergy;
  // One second of audio at hop 4 is 100 / 4 = 25 columns, so the window length agrees with the
  // real column rate of this geometry.
  config.window_columns = 25;
  config.min_coverage_columns = 1;
  const CachedSpectrogramFrontend frontend = frontend_of(config);
  // The left channel wins a tie and also when both are silent. A silent right channel has the
  // least energy of all but must not be chosen, because it holds no sound to analyse.
  const struct {
    const char* name;
    std::vector<std::vector<float>> channels;
    const char* selected;
  } cases[] = {
      {"right silent", stereo(1.0f, 0.0f), "left"},
      {"both silent", stereo(0.0f, 0.0f), "left"},
      {"equal", stereo(1.0f, 1.0f), "left"},
      {"right with less energy", [] {
         // One click: a spectrogram that is zero but near it has little normalised energy.
         auto c = stereo(1.0f, 0.0f);
         c[1][50] = 1.0f;
         return c;
       }(), "right"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each selection logs one event, so the log is emptied per case for the count of one below to
    // hold.
    testing::clear_captured_events();
    Result<CachedSpectrogram> prepared = frontend.prepare_channels(c.channels, 2.0f);
    ASSERT_TRUE(prepared) << prepared.error().message();
    const bool right = std::string(c.selected) == "right";
    if (right) {
      // This guards the fixture itself. The first 100 samples are the 1.0 second of
      // channel_check_seconds, and the click at sample 50 lies within them, so the right channel
      // must be quieter there without being silent.
      const double left_energy = *frontend.channel_energy(std::span(c.channels[0]).first(100), 1);
      const double right_energy = *frontend.channel_energy(std::span(c.channels[1]).first(100), 1);
      ASSERT_GT(right_energy, 0.0);
      ASSERT_LT(right_energy, left_energy) << "the fixture needs a quieter right channel";
    }
    // The cached values must be those of the chosen channel alone, over its full length and not
    // just the checked second, and not a mix of the two.
    EXPECT_EQ(prepared->values, frontend.compute_cache(c.channels[right ? 1 : 0])->values);
    auto events = testing::captured_events("zembrel_engine_core::cached_spectrogram");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, LogLevel::Info);
    EXPECT_TRUE(events[0].text.starts_with("stage=\"audio.channel_select\" selected=\"" + std::string(c.selected) +
                                           "\" left_energy=")) << events[0].text;
  }
}

TEST(CachedSpectrogram, ShortRecordingsUsePlainSampleSums) {
  CachedSpectrogramConfig config = config_of(8, 8, 4, 5);
  config.channel_selection = ChannelSelection::LowerSpectrogramEnergy;
  const CachedSpectrogramFrontend frontend = frontend_of(config);
  // 0.8 s: the left samples sum to exactly zero, the right ones do not.
  std::vector<std::vector<float>> channels = stereo(1.0f, 1.0f, 80);
  // Forty values of 0.5 and forty of -0.5 cancel exactly in floating point. The sum keeps its
  // signs, so this clearly audible channel counts as silent and the right one is taken; a sum of
  // absolute values would be 40. The path applies because 0.8 seconds is less than the 1.0 second
  // of channel_check_seconds.
  for (std::size_t i = 0; i < 80; ++i) channels[0][i] = i % 2 == 0 ? 0.5f : -0.5f;
  testing::clear_captured_events();
  Result<CachedSpectrogram> prepared = frontend.prepare_channels(channels, 0.8f);
  ASSERT_TRUE(prepared) << prepared.error().message();
  EXPECT_EQ(prepared->values, frontend.compute_cache(channels[1])->values);
  auto events = testing::captured_events("zembrel_engine_core::cached_spectrogram");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].text.starts_with("stage=\"audio.channel_select\" selected=\"right\" left_energy=0.0 "))
      << events[0].text;
}

TEST(CachedSpectrogram, RecordingsShorterThanHalfASecondOrWithoutChannelsAreRefused) {
  const CachedSpectrogramFrontend frontend = frontend_of(config_of(8, 8, 4, 5));
  Result<CachedSpectrogram> short_one = frontend.prepare_channels({std::vector<float>(40, 0.1f)}, 0.4f);
  ASSERT_FALSE(short_one);
  EXPECT_EQ(short_one.error().message(),
            "Audio preprocessing error: recording is too short for cached spectrogram inference: 0.400s");
  // The limit itself is accepted: 50 samples at 100 per second are exactly half a second.
  Result<CachedSpectrogram> half = frontend.prepare_channels({std::vector<float>(50, 0.1f)}, 0.5f);
  ASSERT_TRUE(half) << half.error().message();
  EXPECT_EQ(half->n_samples, 50u);
  EXPECT_EQ(half->sample_rate, 100u);
  // The duration of 1.0 is long enough, so the missing channels are what the error has to be
  // about.
  Result<CachedSpectrogram> none = frontend.prepare_channels({}, 1.0f);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "Failed to decode audio: audio input has no channels");

  // Averaging adds the channels in order in single precision, then divides by their count.
  std::vector<std::vector<float>> three = {std::vector<float>(60, 0.1f), std::vector<float>(60, 0.2f),
                                           std::vector<float>(60, 0.4f)};
  // The channel selection stays at its default here, under which all channels are averaged. The
  // expected samples are summed in the same order and precision, because the spectrograms are
  // compared for equality.
  Result<CachedSpectrogram> averaged = frontend.prepare_channels(three, 0.6f);
  ASSERT_TRUE(averaged);
  EXPECT_EQ(averaged->values, frontend.compute_cache(std::vector<float>(60, (0.1f + 0.2f + 0.4f) / 3.0f))->values);
}

}  // namespace
}  // namespace zembrel

namespace zembrel {
namespace {

// The spectrogram as computed one sample and one bin at a time: every index reflected, the
// FFT's complex bins, std::hypot per bin, each chunk on its own.
std::vector<float> per_sample_reference(const CachedSpectrogramFrontend& frontend, std::span<const float> x) {
  const CachedSpectrogramConfig& c = frontend.config();
  std::vector<std::vector<float>> columns;
  auto fft = RealFft::create(c.n_fft);
  std::vector<float> frame(c.n_fft);
  std::vector<std::complex<float>> bins(fft->bins());
  for (std::size_t begin = 0; begin < x.size(); begin += c.chunk_samples) {
    const std::size_t end = std::min(x.size(), begin + c.chunk_samples);
    // A remainder too short for one transform contributes no columns, as in compute_cache.
    if (end - begin < c.n_fft) continue;
    const auto length = static_cast<std::int64_t>(end - begin);
    // The cap is applied to a lone chunk too, whereas compute_cache keeps all columns of one. This
    // reference therefore fits recordings of several chunks, or chunks that stay within the cap.
    const std::size_t frames = std::min<std::size_t>((end - begin) / c.hop_length + 1, c.chunk_columns);
    for (std::size_t i = 0; i < frames; ++i) {
      // The origin is half a transform before the frame's centre and so is negative for the first
      // frames. Both parts are made signed before subtracting, as the unsigned difference would
      // wrap. Reflection uses the length of the chunk, which keeps a frame from reading its
      // neighbours.
      const std::int64_t origin = static_cast<std::int64_t>(i * c.hop_length) - static_cast<std::int64_t>(c.n_fft / 2);
      for (std::size_t j = 0; j < c.n_fft; ++j)
        frame[j] = x[begin + reflect_index(origin + static_cast<std::int64_t>(j), length)] * frontend.window()[j];
      fft->forward(frame, bins);
      std::vector<float> column;
      // The products are added in single precision from the lowest bin upwards. The order matters,
      // as a different grouping of the sum can change the last bit and the callers compare bits.
      for (const SparseFilter& filter : frontend.filters()) {
        float sum = 0.0f;
        for (std::size_t k = 0; k < filter.weights.size(); ++k)
          sum += filter.weights[k] * std::hypot(bins[filter.start + k].real(), bins[filter.start + k].imag());
        column.push_back(sum);
      }
      columns.push_back(column);
    }
    if (end == x.size()) break;
  }
  // Columns were gathered one after another; they are turned here into the row-by-row layout of
  // the spectrogram under test.
  std::vector<float> values(c.filter_rows * columns.size());
  for (std::size_t i = 0; i < columns.size(); ++i)
    for (std::size_t r = 0; r < c.filter_rows; ++r) values[r * columns.size() + i] = columns[i][r];
  return values;
}

// n_fft 64, a 48-value window and 6 overlapping filterbank rows, in chunks of 8000 samples.
CachedSpectrogramFrontend chunked_frontend(std::uint64_t hop, std::uint64_t chunk_columns) {
  CachedSpectrogramConfig config = config_of(64, 48, hop, 6);
  config.filter_columns = 33;
  config.chunk_samples = 8000;
  config.chunk_columns = chunk_columns;
  std::vector<float> window(48), filterbank(6 * 33, 0.0f);
  for (std::size_t j = 0; j < window.size(); ++j) window[j] = 0.5f - 0.5f * std::cos(0.13f * static_cast<float>(j));
  // Row r weighs the nine bins from 3r to 3r + 8, so neighbouring rows share six bins and the last
  // row ends at bin 23 of 33. The weights vary with the bin, so a filter applied from the wrong
  // start changes the sum.
  for (std::size_t r = 0; r < 6; ++r)
    for (std::size_t k = 3 * r; k < 3 * r + 9; ++k) filterbank[r * 33 + k] = 0.1f + 0.01f * static_cast<float>(k);
  return frontend_of(config, window, filterbank);
}

// The state wraps modulo 2^32 by unsigned arithmetic, so one seed gives the same samples on every
// run. Dividing by 2^32 and subtracting 0.5 brings them between -0.5 and 0.5.
std::vector<float> noise(std::size_t count, std::uint32_t state) {
  std::vector<float> x(count);
  for (float& v : x) v = static_cast<float>(state = state * 1664525u + 1013904223u) / 4294967296.0f - 0.5f;
  return x;
}

// Four chunks of 800, 800, 800 and 601 frames, each split into blocks of frames: on one thread or
// many, every value has the bits of the frame computed alone.
TEST(CachedSpectrogram, FramesSpreadOverThreadsGiveTheBitsOfEachFrameAlone) {
  const CachedSpectrogramFrontend frontend = chunked_frontend(10, 800);
  const std::vector<float> x = noise(30000, 7);

  const std::vector<float> expected = per_sample_reference(frontend, x);
  // Three chunks of 8000 samples are capped from 801 to 800 columns, and the last 6000 samples
  // give 601, which makes 3001 columns in 6 rows.
  ASSERT_EQ(expected.size(), 6u * 3001u);
  for (std::uint32_t workers : {0u, 1u, 3u, 7u}) {
    SCOPED_TRACE(workers);
    const ParallelFor parallel = parallel_for(workers);
    Result<SpectrogramValues> spectrogram = frontend.compute_cache(x, &parallel);
    ASSERT_TRUE(spectrogram);
    ASSERT_EQ(spectrogram->values.size(), expected.size());
    // Comparing bytes is stricter than comparing floats, since it also tells 0 from -0.
    EXPECT_EQ(std::memcmp(spectrogram->values.data(), expected.data(), expected.size() * sizeof(float)), 0);
  }
  Result<SpectrogramValues> alone = frontend.compute_cache(x);
  ASSERT_TRUE(alone);
  EXPECT_TRUE(std::ranges::equal(alone->values, expected));
}

// 48 MiB of samples in chunks of 8000: their pages go back as the frames pass, and no frame
// reads one of them afterwards, at the chunks' reflected edges either.
TEST(CachedSpectrogram, ARecordingWhosePagesGoBackAsItIsTransformedGivesTheSameBits) {
  const CachedSpectrogramFrontend frontend = chunked_frontend(32, 250);
  // The samples make 1500 full chunks and a tail of 123, which is still longer than the transform
  // of 64 and adds 123 / 32 + 1 = 4 columns. The end of the buffer is thus read by frames that
  // reflect at it.
  const std::vector<float> x = noise(12'000'123, 11);

  Result<SpectrogramValues> kept = frontend.compute_cache(x);
  ASSERT_TRUE(kept);
  for (std::uint32_t workers : {0u, 3u}) {
    SCOPED_TRACE(workers);
    const ParallelFor parallel = parallel_for(workers);
    // The braces copy the samples into a new channel list in each round, so pages given back
    // belong to that copy and x stays whole for the next round. The result is compared with
    // compute_cache, which worked on the constant original.
    Result<CachedSpectrogram> released = frontend.prepare_channels({x}, 120000.0f, &parallel);
    ASSERT_TRUE(released) << released.error().message();
    EXPECT_EQ(released->n_samples, x.size());
    ASSERT_EQ(released->values.size(), kept->values.size());
    EXPECT_EQ(std::memcmp(released->values.data(), kept->values.data(), kept->values.size() * sizeof(float)), 0);
  }
}

// Only whole 2 MiB pages inside the buffer, below the offset given and some MiB at a time.
TEST(LeadingPageRelease, HandsBackWholePagesBeforeTheOffsetOnly) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  std::vector<float> buffer(64 * kMiB / sizeof(float), 1.0f);
  const auto address = reinterpret_cast<std::uintptr_t>(buffer.data());
  // Rounds the buffer's address up to the next multiple of 2 MiB and turns it into an offset. A
  // buffer starting 64 bytes after such a multiple has its first whole page at offset 2097088; one
  // that is already aligned has it at 0.
  const std::size_t first_page = ((address + 2 * kMiB - 1) & ~(2 * kMiB - 1)) - address;
  // The buffer is filled with ones and a page handed back reads as zeros afterwards, so counting
  // zeros shows exactly which bytes were released.
  const auto zeros_in = [&](std::size_t from, std::size_t to) {
    return std::count(buffer.begin() + static_cast<std::ptrdiff_t>(from / sizeof(float)),
                      buffer.begin() + static_cast<std::ptrdiff_t>(to / sizeof(float)), 0.0f);
  };
  LeadingPageRelease release(buffer.data(), buffer.size() * sizeof(float));
  release.done_before(first_page + 8 * kMiB);  // too little to be worth a call
  EXPECT_EQ(zeros_in(0, buffer.size() * sizeof(float)), 0);
  // The 12345 extra bytes do not complete another page, so just the 20 MiB before them may go.
  // That is more than the 8 MiB that were not worth a call.
  release.done_before(first_page + 20 * kMiB + 12345);
  EXPECT_EQ(zeros_in(0, first_page), 0);
  EXPECT_EQ(zeros_in(first_page, first_page + 20 * kMiB), static_cast<std::ptrdiff_t>(20 * kMiB / sizeof(float)));
  EXPECT_EQ(zeros_in(first_page + 20 * kMiB, buffer.size() * sizeof(float)), 0);
  // Past the end of the buffer: up to its last whole page.
  release.done_before(std::size_t{1} << 40);
  // The end is rounded down, as the last page may extend past the buffer into memory that belongs
  // to something else. The bytes from there on must keep their ones.
  const std::size_t last_page = ((address + buffer.size() * sizeof(float)) & ~(2 * kMiB - 1)) - address;
  EXPECT_EQ(zeros_in(last_page, buffer.size() * sizeof(float)), 0);
  EXPECT_EQ(zeros_in(first_page, last_page), static_cast<std::ptrdiff_t>((last_page - first_page) / sizeof(float)));
}

TEST(CachedSpectrogram, MagnitudesHaveTheBitsOfHypot) {
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  const float big = std::numeric_limits<float>::max(), tiny = std::numeric_limits<float>::denorm_min();
  // These pairs are where the square root of a plain sum of squares goes wrong: squares of the
  // largest float overflow, those of the smallest vanish. An infinite part gives infinity even
  // beside a NaN, in either position.
  std::vector<float> re{0.0f, -0.0f, 3.0f, big, big, tiny, inf, nan, inf, -inf, 1e-20f, 1.5f, -7.25f};
  std::vector<float> im{0.0f, -0.0f, 4.0f, big, 1.0f, tiny, nan, inf, 1.0f, nan, 1e20f, -2.5f, 1e-30f};
  std::uint32_t state = 3;
  // With the 13 fixed pairs this makes 1013, not a multiple of 4 or 8, so code working in batches
  // of such a size also has to handle a remainder.
  for (int i = 0; i < 1000; ++i) {
    const auto next = [&] { return static_cast<float>(state = state * 1664525u + 1013904223u) / 65536.0f - 32768.0f; };
    // Scaling the real part down makes the two parts differ widely in size, where rounding errors
    // in a magnitude show more easily.
    re.push_back(next() * 1e-3f);
    im.push_back(next());
  }
  std::vector<float> out(re.size());
  hypot_magnitudes(re.data(), im.data(), out.data(), out.size());
  for (std::size_t k = 0; k < out.size(); ++k) {
    const float want = std::hypot(re[k], im[k]);
    // A NaN has many bit patterns, so it is only asked for as such. Other results are compared by
    // bits, which also requires the magnitude of two negative zeros to be positive zero.
    if (std::isnan(want)) EXPECT_TRUE(std::isnan(out[k])) << k;
    else EXPECT_EQ(std::bit_cast<std::uint32_t>(out[k]), std::bit_cast<std::uint32_t>(want)) << k;
  }
}

}  // namespace
}  // namespace zembrel
